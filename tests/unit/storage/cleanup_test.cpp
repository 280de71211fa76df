/*
 * Checks how old captured ratings are pruned and how the database is rebuilt into a smaller file.
 * A fixture fills a real database with own ratings, old captures and a recent one, and the tests
 * compare what queries return before and after a clean-up. The retention setting, kept as text in
 * the database's config, decides whether anything is deleted; without it a clean-up only compacts.
 * The failure tests block or damage the rebuilt file and expect the live database to stay open
 * with the same content and no working files left behind.
 */
#include "storage/cleanup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_faults.hpp"
#include "storage/family.hpp"
#include "storage_helpers.hpp"
#include "test_support.hpp"

using namespace tolvane;
using namespace tolvane::storage;
namespace fs = std::filesystem;

namespace {

// The id joins owner and link, so one owner has one capture per link. The time is in seconds since
// 1970, which makes small values such as 100 very old.
RatingData capture(const std::string& owner, const std::string& link, std::int64_t time) {
  RatingData r;
  r.id = owner + ":" + link;
  r.handle = "someone.test";
  r.enjoyment = 10;
  r.time = time;
  r.tags = {"firehose-auto"};
  r.post_text = "a post about " + link;
  return r;
}

// Everything the store's queries can see, as text, in a fixed order.
std::vector<std::string> dump(DbState& state) {
  // Each query sorts its rows, because a rebuilt database may return them in another order.
  static const char* queries[] = {
      "MATCH (r:RATING) RETURN r.ratingId, r.enjoyment, r.time, r.tags, r.post_text, r.review_text, "
      "r.is_explicit_review, r.is_public, r.at_uri ORDER BY r.ratingId",
      "MATCH (p:PERSON) RETURN p.identifier, p.handle, p.last_rating ORDER BY p.identifier",
      "MATCH (l:LINK) RETURN l.url ORDER BY l.url",
      "MATCH (c:APP_CONFIG) RETURN c.key, c.value ORDER BY c.key",
      "MATCH (p:PERSON)-[:POSTED]->(r:RATING) RETURN p.identifier, r.ratingId ORDER BY r.ratingId",
      "MATCH (r:RATING)-[:ABOUT]->(l:LINK) RETURN r.ratingId, l.url ORDER BY r.ratingId",
      "MATCH (a:RATING)-[:NEXTRATING]->(b:RATING) RETURN a.ratingId, b.ratingId ORDER BY a.ratingId, b.ratingId",
      "MATCH (a:RATING)-[:PREVRATING]->(b:RATING) RETURN a.ratingId, b.ratingId ORDER BY a.ratingId, b.ratingId",
  };
  std::vector<std::string> out;
  state.with_conn([&](GraphConnection& conn) {
    for (const char* q : queries) {
      auto rows = database::run(conn, q);
      EXPECT_TRUE(rows.ok()) << q;
      // The failure is already recorded above; skipping avoids reading rows that don't exist.
      if (!rows.ok()) continue;
      for (const auto& row : *rows) {
        std::string line;
        for (const auto& cell : row) line += cell.display() + "|";
        out.push_back(line);
      }
    }
    return 0;
  });
  return out;
}

class Cleanup : public testing::Test {
 protected:
  void SetUp() override {
    db = dir.file("data/tolvane.db");
    test::make_db(db, "own", 20);
    state = test::open_state(db);
    state->with_conn([](GraphConnection& conn) {
      // A failed ASSERT leaves only this lambda, so set-up carries on with the next save.
      auto save = [&](const RatingData& r) { ASSERT_TRUE(database::save_rating(conn, r).ok()); };
      EXPECT_TRUE(database::save_config(conn, "atp_did", "did:plc:me").ok());
      EXPECT_TRUE(database::save_config(conn, "watchlist", "a, b").ok());
      save(test::local_rating("kept-by-owner.test", 50));
      // Belongs to the account stored as atp_did and drops the capture tag, so it counts as an own
      // rating and protects other people's captures about the same link.
      RatingData mine = capture("did:plc:me", "kept-by-account.test", 60);
      mine.tags = {"mine"};
      save(mine);
      // Sixty captures of different links with times 100 to 159, spread over seven owners. These
      // are the ones that pruning should remove.
      for (int i = 0; i < 60; ++i) save(capture("did:plc:other" + std::to_string(i % 7), "old" + std::to_string(i) + ".test", 100 + i));
      // Just as old as the others, but about links that have an own rating. The last capture is
      // one hour old and about a link without one.
      save(capture("did:plc:other1", "kept-by-owner.test", 100));
      save(capture("did:plc:other2", "kept-by-account.test", 100));
      save(capture("did:plc:other3", "recent.test", std::time(nullptr) - 3600));
      return 0;
    });
  }

  // Members are destroyed in reverse order, so the database state goes before the directory that
  // holds its files.
  test::TempDir dir;
  std::string db;
  std::unique_ptr<DbState> state;
};

}  // namespace

TEST(Retention, ReadingAndStoring) {
  struct Case {
    const char* stored;
    std::optional<std::int64_t> days;
  };
  // Spaces around the number and a plus sign are accepted. Zero, negative numbers, trailing
  // letters and values above the 64-bit maximum all mean no limit.
  for (const Case& c : {Case{"", std::nullopt}, Case{"0", std::nullopt}, Case{"-5", std::nullopt},
                        Case{"ten", std::nullopt}, Case{" 30 \n", 30}, Case{"+7", 7}, Case{"3d", std::nullopt},
                        Case{"9223372036854775808", std::nullopt}, Case{"9223372036854775807", INT64_MAX}}) {
    EXPECT_EQ(parse_retention(c.stored), c.days) << c.stored;
  }
  test::TempDir dir;
  test::make_db(dir.file("tolvane.db"), "x", 0);
  auto state = test::open_state(dir.file("tolvane.db"));
  auto stored = [&] {
    return *state->with_conn([](GraphConnection& conn) { return *database::get_config(conn, kRetentionKey); });
  };
  // Zero, negative and missing values are stored as empty text, which reads back as no limit. The
  // 1 comes last because the checks below expect it to be the stored value.
  for (auto [days, text] : std::vector<std::pair<std::optional<std::int64_t>, std::string>>{
           {90, "90"}, {0, ""}, {-3, ""}, {std::nullopt, ""}, {1, "1"}}) {
    ASSERT_TRUE(set_capture_retention(*state, days).ok());
    EXPECT_EQ(stored(), text);
  }
  EXPECT_EQ(retention_days(*state).value(), 1);
  DbPath path{dir.file("tolvane.db")};
  // Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(storage_info(*state, path).value().dump(),
            "{\"db_bytes\":" + std::to_string(family_size(path.path)) + ",\"retention_days\":1}");

  state->close();
  EXPECT_EQ(retention_days(*state).error(), "database is busy");
  EXPECT_EQ(set_capture_retention(*state, 5).error(), "database is busy");
  EXPECT_EQ(storage_info(*state, path).error(), "database is busy");
  EXPECT_EQ(cleanup(*state, path.path).error(), "database is busy");
}

TEST(CypherPath, QuotesBackslashesAndBadBytes) {
  EXPECT_EQ(cypher_path("/home/me/data"), "'/home/me/data'");
  EXPECT_EQ(cypher_path("/home/o'neil/x"), "'/home/o\\'neil/x'");
  EXPECT_EQ(cypher_path("C:\\data\\x"), "'C:/data/x'");
  // Valid UTF-8 stays, while each bad byte becomes one replacement character: 0xff can't occur at
  // all, and 0xc3 lacks its second byte.
  EXPECT_EQ(cypher_path("/caf\xc3\xa9/\xff\xc3"), "'/caf\xc3\xa9/\xEF\xBF\xBD\xEF\xBF\xBD'");
  EXPECT_EQ(cypher_path("\xed\xa0\x80"), "'\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD'");  // a surrogate is not UTF-8
}

TEST_F(Cleanup, KeepForeverCompactsWithoutChangingAnyAnswer) {
  const auto before = dump(*state);
  auto report = cleanup(*state, db);
  ASSERT_TRUE(report.ok()) << report.error();
  // The fixture sets no retention, so even the oldest captures stay.
  EXPECT_EQ(report->deleted, 0);
  EXPECT_EQ(dump(*state), before);
  EXPECT_LT(report->bytes_after, report->bytes_before);
  EXPECT_EQ(report->bytes_after, family_size(db));
  EXPECT_EQ(fs::directory_iterator(dir.path() / "data")->path().filename(), "tolvane.db");
}

TEST_F(Cleanup, PrunesOldCapturesButNotThoseAboutOwnLinks) {
  ASSERT_TRUE(set_capture_retention(*state, 30).ok());
  auto report = storage_cleanup(*state, DbPath{db});
  ASSERT_TRUE(report.ok()) << report.error();
  // Exactly the sixty captures from the loop.
  EXPECT_EQ((*report)["deleted"], 60);
  EXPECT_EQ(report->begin().key(), "deleted");
  const auto ids = test::ids_in(*state);
  // 20 ratings from make_db, 2 own ones added by the fixture, 2 old captures about own links and 1
  // recent capture.
  EXPECT_EQ(ids.size(), 20u + 2 + 2 + 1);
  for (const char* kept : {"did:plc:other1:kept-by-owner.test", "did:plc:other2:kept-by-account.test",
                           "did:plc:other3:recent.test"}) {
    EXPECT_TRUE(ids.contains(kept)) << kept;
  }
  EXPECT_LT((*report)["bytes_after"].get<std::uint64_t>(), (*report)["bytes_before"].get<std::uint64_t>());
}

// Leftovers of an interrupted clean-up go first; a rebuild that cannot
// open its file leaves the live database open and unchanged.
TEST_F(Cleanup, LeftoversGoAndAFailedRebuildKeepsTheLiveDatabase) {
  fs::create_directories(dir.path() / "data/rebuild-export/old");
  test::write_file(dir.file("data/rebuild-export/old/file"), "x");
  test::write_file(dir.file("data/rebuild.db.wal"), "stale");
  ASSERT_TRUE(cleanup(*state, db).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "data/rebuild-export"));
  EXPECT_FALSE(fs::exists(dir.path() / "data/rebuild.db.wal"));

  const auto before = dump(*state);
  // A folder with content stands where the new database file should go. It can't be opened as a
  // database, and removing it like a single file fails.
  fs::create_directories(dir.path() / "data/rebuild.db/in-the-way");
  auto failed = cleanup(*state, db);
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().empty());
  EXPECT_TRUE(state->is_open());
  EXPECT_EQ(dump(*state), before);
  EXPECT_FALSE(fs::exists(dir.path() / "data/rebuild-export"));
  // No backup may remain, whether the live file was never moved or was put back.
  EXPECT_FALSE(fs::exists(backup_path(db)));
}

// The rebuilt file is damaged on its way into place, as by a failing disk:
// the engine refuses it for real, and the clean-up puts the live family
// back and reopens it with everything it held.
TEST_F(Cleanup, RebuiltDatabaseThatDoesNotReopenGivesWayToTheOldOne) {
  const auto before = dump(*state);
  const std::string rebuilt = dir.file("data/rebuild.db");
  // Runs once the rebuilt file has been renamed, so the write goes to the live path, where the new
  // file now is.
  test::AfterRenameOnce damage(rebuilt, [&] {
    // Opening for reading and writing keeps the file's length and replaces only its first 8192
    // bytes.
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    const std::string garbage(8192, 'x');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  });
  testing::internal::CaptureStderr();
  auto failed = cleanup(*state, db);
  const auto err = testing::internal::GetCapturedStderr();
  // If the rename never happened, nothing was damaged and the checks below would say nothing about
  // recovery.
  ASSERT_TRUE(damage.fired());
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), testing::StartsWith("Couldn't rebuild the database, nothing was changed: Failed to open database: "));
  EXPECT_THAT(err, testing::HasSubstr("[storage] rebuilt database didn't open, keeping the old one: Failed to open database: "));
  ASSERT_TRUE(state->is_open());
  EXPECT_EQ(dump(*state), before);
  // Side files are checked as well as the main file, since a leftover from either family could
  // later be taken for part of a database.
  for (const auto& member : db_family_paths(db)) EXPECT_FALSE(fs::exists(backup_path(member))) << member;
  for (const auto& member : db_family_paths(rebuilt)) EXPECT_FALSE(fs::exists(member)) << member;
  EXPECT_FALSE(fs::exists(dir.path() / "data/rebuild-export"));
}
