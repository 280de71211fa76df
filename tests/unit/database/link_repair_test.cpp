/*
 * Checks that opening a store rewrites ratings whose links are not in minimal form, and does so
 * once. Both tests seed a fresh file with raw graph statements through write_legacy, which ends by
 * emptying the repair flag, and then open the same path again; that second open does the work
 * under test. The results are read from the "Migration: " lines it prints and from queries on the
 * reopened graph.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/database.hpp"
#include "test_support.hpp"

using namespace tolvane;
using testing::HasSubstr;

namespace {

// The id is stored as given, not built from person and link, so a case can make the two disagree,
// as the did:plc:e one does.
struct Legacy {
  const char* person;
  const char* id;
  const char* link;
  std::int64_t time;
  const char* tag;
  const char* review;
};

// Writes ratings the way older versions did, with links as typed, then clears
// the repair flag so that the next open repairs them.
void write_legacy(const std::string& path, const std::vector<Legacy>& ratings) {
  testing::internal::CaptureStdout();
  auto opened = database::open_db(path);
  // The capture ends before the assertion, so a failed open cannot leave stdout captured.
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(opened.ok());
  auto& conn = opened->conn;
  for (const auto& r : ratings) {
    auto result = database::run(
        conn,
        "MERGE (p:PERSON {identifier: $p}) ON CREATE SET p.handle = 'h', p.last_rating = '' "
        "MERGE (l:LINK {url: $l}) "
        "CREATE (p)-[:POSTED]->(r:RATING {ratingId: $id, enjoyment: 8, time: $t, tags: [$tag], post_text: 'post', "
        "review_text: $review, is_explicit_review: true, is_public: false, at_uri: ''})-[:ABOUT]->(l) "
        "WITH p SET p.last_rating = $id",
        {{"p", GraphValue::text(r.person)}, {"l", GraphValue::text(r.link)}, {"id", GraphValue::text(r.id)},
         {"t", GraphValue::int64(r.time)}, {"tag", GraphValue::text(r.tag)}, {"review", GraphValue::text(r.review)}});
    ASSERT_TRUE(result.ok()) << result.error();
  }
  ASSERT_TRUE(database::save_config(conn, database::kRepairFlagKey, "").ok());
}

// Keeps the printed order, which the check that the summary comes last relies on.
std::vector<std::string> migration_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Migration: ")) lines.push_back(line);
  }
  return lines;
}

// One row per rating, sorted by id so that the whole result can be compared at once; the last
// column belongs to the person and repeats across that person's ratings.
std::vector<std::vector<std::string>> ratings(GraphConnection& conn) {
  auto rows = database::run(conn,
                            "MATCH (p:PERSON)-[:POSTED]->(r:RATING)-[:ABOUT]->(l:LINK) RETURN r.ratingId, l.url, "
                            "r.review_text, p.last_rating ORDER BY r.ratingId");
  EXPECT_TRUE(rows.ok());
  std::vector<std::vector<std::string>> out;
  for (const auto& row : *rows) out.push_back({row[0].display(), row[1].display(), row[2].display(), row[3].display()});
  return out;
}

}  // namespace

TEST(LinkRepair, MovesLegacyRatingsOnceAndRecordsIt) {
  test::TempDir dir;
  const auto path = dir.file("tolvane.db");
  write_legacy(path, {
      // Two forms of one page by one person: the first moves, the second is
      // removed as a duplicate.
      {"Tolvane", "Tolvane:https://www.site.test/a/", "https://www.site.test/a/", 300, "x", "first"},
      {"Tolvane", "Tolvane:site.test/a/?utm_source=feed", "site.test/a/?utm_source=feed", 200, "x", "second"},
      // A capture is never moved.
      {"did:plc:c", "did:plc:c:https://cap.test/", "https://cap.test/", 100, "firehose-auto", ""},
      // Already canonical: left alone.
      {"did:plc:d", "did:plc:d:ok.test/x", "ok.test/x", 100, "x", "kept"},
      // Canonicalises to nothing: skipped.
      {"did:plc:d", "did:plc:d:www.", "www.", 50, "x", ""},
      // The id already carries the canonical link while its LINK does not:
      // the rating must survive and move to the canonical LINK.
      {"did:plc:e", "did:plc:e:same.test/p", "https://same.test/p", 10, "x", "survivor"},
  });

  testing::internal::CaptureStdout();
  auto opened = database::open_db(path);
  const auto out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(opened.ok());
  auto& conn = opened->conn;

  // The count of 3 includes the removed duplicate: one rating moved, one dropped as an extra copy,
  // and one whose id stayed the same while its link changed.
  EXPECT_THAT(migration_lines(out),
              testing::UnorderedElementsAre(
                  "Migration: Tolvane:https://www.site.test/a/ -> Tolvane:site.test/a",
                  "Migration: Tolvane:site.test/a/?utm_source=feed -> Tolvane:site.test/a (already there, removed "
                  "the extra copy)",
                  "Migration: did:plc:e:same.test/p -> did:plc:e:same.test/p",
                  "Migration: moved 3 rating(s) to their minimal link"));
  // The summary comes last.
  EXPECT_THAT(migration_lines(out).back(), HasSubstr("moved 3"));

  // Six ratings went in and five remain. Tolvane's last_rating named the removed copy before the
  // repair and must now name the survivor.
  EXPECT_EQ(ratings(conn), (std::vector<std::vector<std::string>>{
                               {"Tolvane:site.test/a", "site.test/a", "first", "Tolvane:site.test/a"},
                               {"did:plc:c:https://cap.test/", "https://cap.test/", "", "did:plc:c:https://cap.test/"},
                               {"did:plc:d:ok.test/x", "ok.test/x", "kept", "did:plc:d:www."},
                               {"did:plc:d:www.", "www.", "", "did:plc:d:www."},
                               {"did:plc:e:same.test/p", "same.test/p", "survivor", "did:plc:e:same.test/p"},
                           }));
  auto orphans = database::run(conn, "MATCH (l:LINK) WHERE NOT (l)<-[:ABOUT]-(:RATING) RETURN l.url");
  ASSERT_TRUE(orphans.ok());
  EXPECT_TRUE(orphans->empty());
  EXPECT_EQ(*database::get_config(conn, database::kRepairFlagKey), "1");

  // A second open does nothing.
  opened = Result<OpenDb>(fail("closed"));
  // Assigning a failure to opened drops the store it held, so the file is closed before the next
  // open; conn referred into that store and must not be used from here on.
  testing::internal::CaptureStdout();
  auto again = database::open_db(path);
  EXPECT_TRUE(migration_lines(testing::internal::GetCapturedStdout()).empty());
  ASSERT_TRUE(again.ok());
}

// Seeding leaves last_rating at "Tolvane:new.test" (time 500). Only the rating at time 1 needs a
// move, from "old.test/x/" to "old.test/x", and last_rating follows it.
TEST(LinkRepair, MovedRatingBecomesLastEvenWhenOlder) {
  test::TempDir dir;
  const auto path = dir.file("tolvane.db");
  write_legacy(path, {
      {"Tolvane", "Tolvane:old.test/x/", "old.test/x/", 1, "x", ""},
      {"Tolvane", "Tolvane:new.test", "new.test", 500, "x", ""},
  });
  testing::internal::CaptureStdout();
  auto opened = database::open_db(path);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(opened.ok());
  auto last = database::run(opened->conn, "MATCH (u:PERSON {identifier: 'Tolvane'}) RETURN u.last_rating");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ((*last)[0][0].display(), "Tolvane:old.test/x");
}
