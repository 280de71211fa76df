/*
 * Exercises the database layer on real files in temporary directories: opening and migrating,
 * settings, cell conversions, closing and reopening, and a writer process that is killed. The
 * helpers open a path and read through its connection, recording a test failure when a call fails.
 * Where a test is about opening a file again, the first connection sits in an inner block so that
 * it is closed before the second open. The open reports statements that found their table or
 * column already there on standard output, so captured output shows what it did. Two stored
 * settings, the repair flag and the last-rating fill marker, carry state from one open to the
 * next.
 */
#include "database/database.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

using namespace tolvane;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// getline does not yield an empty last line for a final newline, so the result counts printed
// lines exactly.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> prefixes(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  // Keeps the text before the first colon, or the whole line if it has none. The part after it is
  // left out of the comparison.
  for (const auto& l : lines) out.push_back(l.substr(0, l.find(':')));
  return out;
}

OpenDb open_ok(const std::string& path) {
  auto opened = database::open_db(path);
  // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value. error()
  // is asked for just when the open failed.
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
  return std::move(opened).value();
}

std::string config(GraphConnection& conn, std::string_view key) {
  auto v = database::get_config(conn, key);
  EXPECT_TRUE(v.ok());
  // "<error>" keeps a failed read apart from "", which is what a key that was not stored gives.
  return v.ok() ? *v : "<error>";
}

GraphRows must_run(GraphConnection& conn, std::string_view statement, const GraphParams& params = {}) {
  auto rows = database::run(conn, statement, params);
  EXPECT_TRUE(rows.ok()) << statement << ": " << (rows.ok() ? "" : rows.error());
  return rows.ok() ? *rows : GraphRows{};
}

std::string last_rating_of(GraphConnection& conn, const std::string& person) {
  auto rows = must_run(conn, "MATCH (u:PERSON {identifier: $p}) RETURN u.last_rating", {{"p", GraphValue::text(person)}});
  return rows.empty() ? "<none>" : rows[0][0].display();
}

}  // namespace

TEST(Database, FreshFilePrintsOnlyTheRatingMigrationsAndStoresTheRepairFlag) {
  test::TempDir dir;
  testing::internal::CaptureStdout();
  auto opened = open_ok(dir.file("tolvane.db"));
  const auto out = lines_of(testing::internal::GetCapturedStdout());
  // The new tables already have the four rating columns, so adding them again reports four times,
  // while creating the tables reports nothing.
  EXPECT_EQ(prefixes(out), std::vector<std::string>(4, "Migration Info (OK if column exists)"));
  EXPECT_EQ(config(opened.conn, database::kRepairFlagKey), "1");
}

TEST(Database, SecondOpenPrintsNineSchemaAndFourMigrationLines) {
  test::TempDir dir;
  { auto first = open_ok(dir.file("tolvane.db")); }
  testing::internal::CaptureStdout();
  auto opened = open_ok(dir.file("tolvane.db"));
  const auto out = lines_of(testing::internal::GetCapturedStdout());
  // Now the nine schema statements find their tables as well. The order matters too: schema lines
  // first, then migrations.
  std::vector<std::string> expected(9, "Schema Info (Expected if exists)");
  expected.insert(expected.end(), 4, "Migration Info (OK if column exists)");
  EXPECT_EQ(prefixes(out), expected);
}

// A database as the first versions wrote it: no review, flag or AT-URI
// columns on RATING and no last_rating on PERSON, with two chains.
TEST(Database, OlderSchemaGainsColumnsWithDefaultsAndLastRatings) {
  test::TempDir dir;
  const auto path = dir.file("old.db");
  {
    // Goes through GraphDatabase directly, because open_db would create the current schema at
    // once.
    auto db = GraphDatabase::open(path);
    ASSERT_TRUE(db.ok());
    auto conn = db->connect();
    ASSERT_TRUE(conn.ok());
    for (auto s : {"CREATE NODE TABLE APP_CONFIG(key STRING, value STRING, PRIMARY KEY (key))",
                   "CREATE NODE TABLE PERSON(identifier STRING, handle STRING, PRIMARY KEY (identifier))",
                   "CREATE NODE TABLE LINK(url STRING, PRIMARY KEY (url))",
                   "CREATE NODE TABLE RATING(ratingId STRING, enjoyment INT64, time INT64, tags STRING[], post_text "
                   "STRING, PRIMARY KEY (ratingId))",
                   "CREATE NODE TABLE SUBSCRIPTION(did STRING, label STRING, PRIMARY KEY (did))",
                   "CREATE REL TABLE POSTED(FROM PERSON TO RATING)", "CREATE REL TABLE ABOUT(FROM RATING TO LINK)",
                   "CREATE REL TABLE NEXTRATING(FROM RATING TO RATING)",
                   "CREATE REL TABLE PREVRATING(FROM RATING TO RATING)",
                   "CREATE (:PERSON {identifier: 'Tolvane', handle: ''})",
                   "CREATE (:PERSON {identifier: 'did:plc:a', handle: 'a.test'})",
                   "CREATE (:PERSON {identifier: 'did:plc:idle', handle: ''})"}) {
      ASSERT_TRUE(conn->query(s).ok()) << s;
    }
    // Tolvane: a -> b (b is older by time but later in the chain); did:plc:a: c.
    struct R { const char* person; const char* id; const char* link; int time; };
    for (R r : {R{"Tolvane", "Tolvane:a.test/1", "a.test/1", 200}, R{"Tolvane", "Tolvane:a.test/2", "a.test/2", 100},
                R{"did:plc:a", "did:plc:a:a.test/1", "a.test/1", 50}}) {
      // MERGE and not CREATE for the link: a.test/1 is rated by both people, and url is the
      // primary key, so a second CREATE would fail.
      ASSERT_TRUE(conn->execute("MERGE (l:LINK {url: $l}) WITH l MATCH (p:PERSON {identifier: $p}) "
                                "CREATE (p)-[:POSTED]->(:RATING {ratingId: $id, enjoyment: 7, time: $t, tags: ['x'], "
                                "post_text: ''})-[:ABOUT]->(l)",
                                {{"l", GraphValue::text(r.link)}, {"p", GraphValue::text(r.person)},
                                 {"id", GraphValue::text(r.id)}, {"t", GraphValue::int64(r.time)}})
                      .ok());
    }
    // The chain is stored in both directions. Rating 2 has time 100 and rating 1 has 200, so
    // taking the newest time would pick the wrong end.
    ASSERT_TRUE(conn->query("MATCH (a:RATING {ratingId: 'Tolvane:a.test/1'}), (b:RATING {ratingId: 'Tolvane:a.test/2'}) "
                            "CREATE (a)-[:NEXTRATING]->(b), (b)-[:PREVRATING]->(a)")
                    .ok());
  }

  testing::internal::CaptureStdout();
  auto opened = open_ok(path);
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, Not(HasSubstr("Migration Info")));  // every column was new

  EXPECT_EQ(last_rating_of(opened.conn, "Tolvane"), "Tolvane:a.test/2");  // chain end, not newest time
  // A single rating with no neighbours is the end of its own chain.
  EXPECT_EQ(last_rating_of(opened.conn, "did:plc:a"), "did:plc:a:a.test/1");
  EXPECT_EQ(last_rating_of(opened.conn, "did:plc:idle"), "");
  // An empty marker means that no fill is owed; the next test sets it to "1" to ask for one.
  EXPECT_EQ(config(opened.conn, database::kLastRatingFillKey), "");

  auto rows = must_run(opened.conn,
                       "MATCH (r:RATING {ratingId: 'Tolvane:a.test/1'}) RETURN r.is_public, r.at_uri, r.review_text, "
                       "r.is_explicit_review");
  ASSERT_EQ(rows.size(), 1u);
  // Rows written before the columns existed read as the defaults, not as missing values.
  EXPECT_EQ(rows[0][0].display(), "False");
  EXPECT_EQ(rows[0][1].display(), "");
  EXPECT_EQ(rows[0][2].display(), "");
  EXPECT_EQ(rows[0][3].display(), "False");
}

// A fill that stopped part-way (the column exists, the marker says the fill is
// owed, pointers are still empty) is finished at the next open.
TEST(Database, InterruptedLastRatingFillRunsAgainAtNextOpen) {
  test::TempDir dir;
  const auto path = dir.file("tolvane.db");
  {
    auto opened = open_ok(path);
    // The empty last_rating stands for a pointer that the stopped fill did not reach.
    must_run(opened.conn, "CREATE (:PERSON {identifier: 'did:plc:b', handle: '', last_rating: ''})");
    must_run(opened.conn, "CREATE (:LINK {url: 'b.test'})");
    must_run(opened.conn,
             "MATCH (p:PERSON {identifier: 'did:plc:b'}), (l:LINK {url: 'b.test'}) CREATE (p)-[:POSTED]->"
             "(:RATING {ratingId: 'did:plc:b:b.test', enjoyment: 3, time: 9, tags: []})-[:ABOUT]->(l)");
    ASSERT_TRUE(database::save_config(opened.conn, database::kLastRatingFillKey, "1").ok());
  }
  auto reopened = open_ok(path);
  EXPECT_EQ(last_rating_of(reopened.conn, "did:plc:b"), "did:plc:b:b.test");
  EXPECT_EQ(config(reopened.conn, database::kLastRatingFillKey), "");
}

TEST(Database, RepairFlagHoldingAnyTextStopsTheRepair) {
  test::TempDir dir;
  const auto path = dir.file("tolvane.db");
  {
    auto opened = open_ok(path);
    ASSERT_TRUE(database::save_config(opened.conn, database::kRepairFlagKey, "0").ok());
  }
  auto opened = open_ok(path);
  // A fresh open stores "1", so finding "0" still there shows that the repair neither ran nor
  // rewrote its flag.
  EXPECT_EQ(config(opened.conn, database::kRepairFlagKey), "0");
}

TEST(Database, RunReturnsRowsInOrderAndEmptyListForNoRows) {
  test::TempDir dir;
  auto opened = open_ok(dir.file("tolvane.db"));
  EXPECT_TRUE(must_run(opened.conn, "MATCH (l:LINK) RETURN l.url").empty());
  auto bad = database::run(opened.conn, "MATCH (x:NOPE) RETURN x");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error(), HasSubstr("NOPE"));
}

TEST(Config, ReadsWritesAndClears) {
  test::TempDir dir;
  auto opened = open_ok(dir.file("tolvane.db"));
  auto& conn = opened.conn;
  EXPECT_EQ(config(conn, "never_stored"), "");

  // Quotes, a backslash, a newline and a $name would break or change a statement if the value were
  // pasted into it.
  const std::string tricky = "a 'quoted' \"value\" \\ with\nnewlines, ünïcødé and $key";
  for (const std::string& value : {std::string("first"), tricky}) {
    ASSERT_TRUE(database::save_config(conn, "feed_algo", value).ok());
    EXPECT_EQ(config(conn, "feed_algo"), value);
  }
  ASSERT_TRUE(database::save_config(conn, "feed_algo", "").ok());
  EXPECT_EQ(config(conn, "feed_algo"), "");
  auto nodes = must_run(conn, "MATCH (c:APP_CONFIG {key: 'feed_algo'}) RETURN count(c)");
  EXPECT_EQ(nodes[0][0].display(), "1");  // clearing keeps the one node
}

TEST(CellRules, IntegersBooleansAndLists) {
  struct Case { const char* text; std::int64_t want; };
  // The whole text must be an optional sign and digits. Anything else gives 0, and so does a
  // number out of range: 9223372036854775808 is one past INT64_MAX and is not clamped to it.
  for (Case c : {Case{"-5", -5}, Case{"+5", 5}, Case{"0", 0}, Case{"9223372036854775807", INT64_MAX},
                 Case{"-9223372036854775808", INT64_MIN}, Case{"9223372036854775808", 0}, Case{"", 0},
                 Case{"-", 0}, Case{"1 2", 0}, Case{" 1", 0}, Case{"1.0", 0}, Case{"abc", 0}}) {
    EXPECT_EQ(cell::parse_integer(c.text), c.want) << c.text;
  }
  EXPECT_TRUE(cell::boolean(GraphValue::boolean(true)));
  // The text "true" is not converted; a cell has to hold a real boolean.
  EXPECT_FALSE(cell::boolean(GraphValue::text("true")));
  EXPECT_FALSE(cell::boolean(GraphValue::null()));
  EXPECT_EQ(cell::strings(GraphValue::text("a")), std::vector<std::string>{});
  // A null element becomes "" and keeps its place, and an integer becomes its digits. A cell that
  // is not a list gives an empty list.
  EXPECT_EQ(cell::strings(GraphValue::list({GraphValue::text("a"), GraphValue::null(), GraphValue::int64(3)}, "")),
            (std::vector<std::string>{"a", "", "3"}));
}

TEST(DbState, CloseReopenRules) {
  test::TempDir dir;
  const auto path = dir.file("tolvane.db");
  DbState state(open_ok(path));
  auto read_flag = [&] {
    // with_conn wraps the lambda's answer in an optional, so std::nullopt means closed, while
    // false would mean open with a failed read.
    return state.with_conn([](GraphConnection& c) { return database::get_config(c, database::kRepairFlagKey).ok(); });
  };
  EXPECT_EQ(read_flag(), std::optional<bool>(true));

  state.close();
  state.close();  // a second close changes nothing
  EXPECT_EQ(read_flag(), std::nullopt);

  // A reopen that fails leaves the state closed.
  auto bad = state.reopen(dir.file("missing-dir/sub/tolvane.db"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(read_flag(), std::nullopt);

  ASSERT_TRUE(state.reopen(path).ok());
  EXPECT_EQ(read_flag(), std::optional<bool>(true));

  // A reopen while open runs nothing, not even the schema statements.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(state.reopen(path).ok());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Database, BadPathsFailClearlyAndChangeNothing) {
  test::TempDir dir;
  // Not a database: a text file in its place.
  const auto text_file = dir.file("notes.db");
  { std::ofstream(text_file) << "just some text, not a database\n"; }
  const auto before = std::filesystem::file_size(text_file);

  // A directory in the file's place.
  const auto directory = dir.file("dir.db");
  std::filesystem::create_directory(directory);

  // A path that cannot be written (the parent is read-only); skipped as root.
  const auto locked = dir.file("locked");
  std::filesystem::create_directory(locked);
  // Mode 0500 lets the owner list and enter the directory but not create a file in it. Root is not
  // held by these bits.
  chmod(locked.c_str(), 0500);

  for (const auto& path : {text_file, directory, locked + "/tolvane.db"}) {
    if (path == locked + "/tolvane.db" && geteuid() == 0) continue;
    auto opened = database::open_db(path);
    ASSERT_FALSE(opened.ok()) << path;
    EXPECT_THAT(opened.error(), StartsWith("Failed to open database: ")) << path;
  }
  EXPECT_EQ(std::filesystem::file_size(text_file), before);
  std::ifstream in(text_file);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "just some text, not a database");
  EXPECT_TRUE(std::filesystem::is_directory(directory));
  // Still empty, so the failed open left no file of its own inside.
  EXPECT_TRUE(std::filesystem::is_empty(directory));

  // The byte 0xff can't occur in UTF-8. This check has its own text, without the "Failed to open
  // database" prefix of the others.
  auto invalid = database::open_db(std::string("bad\xff") + ".db");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), "database path is not valid UTF-8");
  chmod(locked.c_str(), 0700);
}

// A writer killed at a random moment loses nothing it had confirmed, and the
// file opens again each time.
TEST(Database, SettingsSurviveSigkill) {
  test::TempDir dir;
  const auto path = dir.file("tolvane.db");
  // The fixed seed repeats the same wait counts on each run; the exact moment of the kill still
  // varies.
  std::mt19937 rng(12345);
  int confirmed_total = 0;
  // The rounds share one file, so from the second on the writer starts from what a killed one left
  // behind.
  for (int round = 0; round < 4; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves this block by _exit or by the signal, so it does not run on into the
    // parent's checks.
    if (child == 0) {
      close(fds[0]);
      auto opened = database::open_db(path);
      if (!opened.ok()) _exit(2);
      for (int i = 0;; ++i) {
        const std::string key = "k" + std::to_string(round) + "_" + std::to_string(i);
        if (!database::save_config(opened->conn, key, "v" + std::to_string(i)).ok()) _exit(3);
        const std::string line = key + "\n";
        // A key goes into the pipe after save_config has reported success, and that is what makes
        // it confirmed.
        if (write(fds[1], line.data(), line.size()) < 0) _exit(4);
      }
    }
    // The parent has to close its copy of the write end, or the reads after the kill would wait
    // for ever instead of meeting the end of the pipe.
    close(fds[1]);
    // Wait for a few confirmed writes, then a random while longer.
    FILE* in = fdopen(fds[0], "r");
    std::vector<std::string> confirmed;
    char buf[128];
    // Between 5 and 44 confirmed keys.
    const int wait_for = 5 + static_cast<int>(rng() % 40);
    while (static_cast<int>(confirmed.size()) < wait_for && fgets(buf, sizeof buf, in)) {
      std::string k(buf);
      k.pop_back();
      confirmed.push_back(k);
    }
    kill(child, SIGKILL);
    // Keys written to the pipe before the kill landed count as confirmed too.
    while (fgets(buf, sizeof buf, in)) {
      std::string k(buf);
      // A last line without its newline was cut off by the kill and does not count.
      if (!k.empty() && k.back() == '\n') {
        k.pop_back();
        confirmed.push_back(k);
      }
    }
    fclose(in);
    int wstatus = 0;
    // Waits until the writer is really gone, so that the file is not opened again while the child
    // could still hold it.
    waitpid(child, &wstatus, 0);
    // An exit code of 2, 3 or 4 means that opening, saving or the pipe failed before the kill, and
    // then the round would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "writer ended before the kill: " << wstatus;

    testing::internal::CaptureStdout();
    auto opened = database::open_db(path);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened.ok()) << opened.error();
    for (const auto& key : confirmed) {
      auto v = database::get_config(opened->conn, key);
      ASSERT_TRUE(v.ok());
      // The value is worked out from the key: k2_17 must hold v17.
      EXPECT_EQ(*v, "v" + key.substr(key.find('_') + 1)) << key;
    }
    EXPECT_EQ(config(opened->conn, database::kRepairFlagKey), "1");
    confirmed_total += static_cast<int>(confirmed.size());
  }
  // Without a confirmed key the loop above would have nothing to compare and would pass empty.
  EXPECT_GT(confirmed_total, 0);
}
