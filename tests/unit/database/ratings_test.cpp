#include "database/ratings.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/database.hpp"
#include "database/queries.hpp"
#include "database/records.hpp"
#include "sanitizer_build.hpp"
#include "store_snapshot.hpp"
#include "test_store.hpp"
#include "test_support.hpp"

using namespace tolvane;

namespace {

class Store : public test::StoreTest {
 protected:
  GraphRows must_run(std::string_view statement, const GraphParams& params = {}) {
    auto rows = database::run(conn(), statement, params);
    EXPECT_TRUE(rows.ok()) << statement << ": " << (rows.ok() ? "" : rows.error());
    return rows.ok() ? *rows : GraphRows{};
  }

  void save(const std::string& id, std::int64_t time, std::vector<std::string> tags = {"t"}) {
    RatingData d;
    d.id = id;
    d.enjoyment = 7;
    d.time = time;
    d.tags = std::move(tags);
    auto r = database::save_rating(conn(), std::move(d));
    ASSERT_TRUE(r.ok()) << r.error();
  }

  // The person's chain walked forwards from its first rating over NEXTRATING,
  // checked against the walk backwards from its end over PREVRATING.
  std::vector<std::string> chain(const std::string& person) {
    auto firsts = must_run(
        "MATCH (u:PERSON {identifier: $p})-[:POSTED]->(r:RATING) WHERE NOT (r)-[:PREVRATING]->(:RATING) "
        "RETURN r.ratingId",
        {{"p", GraphValue::text(person)}});
    if (firsts.empty()) return {};
    EXPECT_EQ(firsts.size(), 1u) << "chain of " << person << " is cut";
    std::vector<std::string> forward{firsts[0][0].display()};
    for (;;) {
      auto next = must_run("MATCH (:RATING {ratingId: $id})-[:NEXTRATING]->(n:RATING) RETURN n.ratingId",
                           {{"id", GraphValue::text(forward.back())}});
      if (next.empty()) break;
      EXPECT_EQ(next.size(), 1u);
      if (forward.size() > 100) {
        ADD_FAILURE() << "chain of " << person << " loops";
        break;
      }
      forward.push_back(next[0][0].display());
    }
    std::vector<std::string> backward{forward.back()};
    for (;;) {
      auto prev = must_run("MATCH (:RATING {ratingId: $id})-[:PREVRATING]->(p:RATING) RETURN p.ratingId",
                           {{"id", GraphValue::text(backward.front())}});
      if (prev.empty() || backward.size() > 100) break;
      backward.insert(backward.begin(), prev[0][0].display());
    }
    EXPECT_EQ(forward, backward) << "NEXTRATING and PREVRATING disagree for " << person;
    return forward;
  }

  std::string last_rating(const std::string& person) {
    auto rows = must_run("MATCH (u:PERSON {identifier: $p}) RETURN u.last_rating", {{"p", GraphValue::text(person)}});
    return rows.empty() ? "<no person>" : rows[0][0].display();
  }

  std::int64_t count(std::string_view statement) { return cell::integer(must_run(statement).at(0).at(0)); }
};

const std::string A = "Tolvane:a.test", B = "Tolvane:b.test", C = "Tolvane:c.test", D = "Tolvane:d.test";
const std::string X = "did:plc:x:a.test", Y = "did:plc:x:y.test";

}  // namespace

// Each step is a save or a delete; after each the chains and last ratings of
// both people must be exactly as listed.
TEST_F(Store, ChainsFollowSavesAndDeletes) {
  struct Step {
    char op;  // 's' save, 'd' delete
    std::string id;
    std::int64_t time;
    std::vector<std::string> tolvane;
    std::vector<std::string> other;
  };
  const std::vector<Step> steps = {
      {'s', A, 100, {A}, {}},
      {'s', X, 50, {A}, {X}},                 // another person interleaved
      {'s', B, 300, {A, B}, {X}},
      {'s', C, 10, {A, B, C}, {X}},           // older time still appends
      {'s', B, 999, {A, B, C}, {X}},          // re-save does not move it
      {'s', Y, 60, {A, B, C}, {X, Y}},
      {'d', B, 0, {A, C}, {X, Y}},            // middle
      {'s', D, 400, {A, C, D}, {X, Y}},
      {'d', D, 0, {A, C}, {X, Y}},            // end
      {'d', A, 0, {C}, {X, Y}},               // start
      {'d', C, 0, {}, {X, Y}},                // only rating
      {'s', B, 500, {B}, {X, Y}},             // a fresh chain after emptying
      {'d', "Tolvane:nothing", 0, {B}, {X, Y}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    if (s.op == 's') {
      save(s.id, s.time);
    } else {
      ASSERT_TRUE(database::delete_rating(conn(), s.id).ok());
    }
    EXPECT_EQ(chain("Tolvane"), s.tolvane) << "step " << i;
    EXPECT_EQ(chain("did:plc:x"), s.other) << "step " << i;
    EXPECT_EQ(last_rating("Tolvane"), s.tolvane.empty() ? "" : s.tolvane.back()) << "step " << i;
    EXPECT_EQ(last_rating("did:plc:x"), s.other.empty() ? "<no person>" : s.other.back()) << "step " << i;
  }
  // Deleting leaves the person and the link in place.
  EXPECT_EQ(count("MATCH (l:LINK {url: 'd.test'}) RETURN count(l)"), 1);
}

TEST_F(Store, SaveAnswersOwnerAndResaveChangesOnlyFlagsUriAndHandle) {
  RatingData d;
  d.id = "did:plc:abc:host:8080/x";
  d.handle = "first.test";
  d.enjoyment = 9;
  d.time = 1000;
  d.tags = {"News", "FIREHOSE-AUTO", "Ünïcode"};
  d.post_text = "post";
  d.review_text = "review";
  d.is_explicit_review = true;
  auto r = database::save_rating(conn(), d);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "Captured rating for did:plc:abc");
  EXPECT_EQ(count("MATCH (l:LINK {url: 'host:8080/x'}) RETURN count(l)"), 1);

  RatingData again;
  again.id = d.id;
  again.enjoyment = 1;
  again.time = 5;
  again.tags = {"other"};
  again.review_text = "changed";
  again.is_public = true;
  again.at_uri = "at://did:plc:abc/io.tolvane.rating/1";
  ASSERT_TRUE(database::save_rating(conn(), again).ok());

  auto rows = must_run(
      "MATCH (p:PERSON)-[:POSTED]->(r:RATING {ratingId: $id}) RETURN r.enjoyment, r.time, r.tags, r.review_text, "
      "r.is_explicit_review, r.is_public, r.at_uri, p.handle",
      {{"id", GraphValue::text(d.id)}});
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_EQ(row[0].display(), "9");
  EXPECT_EQ(row[1].display(), "1000");
  EXPECT_EQ(cell::strings(row[2]), (std::vector<std::string>{"news", "firehose-auto", "ünïcode"}));
  EXPECT_EQ(row[3].display(), "review");
  EXPECT_EQ(row[4].display(), "True");
  EXPECT_EQ(row[5].display(), "True");
  EXPECT_EQ(row[6].display(), again.at_uri);
  EXPECT_EQ(row[7].display(), "");  // no handle given: cleared
  EXPECT_EQ(count("MATCH (:PERSON)-[p:POSTED]->(:RATING) RETURN count(p)"), 1);
  EXPECT_EQ(count("MATCH (:RATING)-[a:ABOUT]->(:LINK) RETURN count(a)"), 1);
}

TEST_F(Store, InvalidIdsWriteNothing) {
  for (const char* id : {"no-colon", "did:plc", "did:plc:abc"}) {
    RatingData d;
    d.id = id;
    auto r = database::save_rating(conn(), d);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error(), "Invalid ID format");
  }
  EXPECT_EQ(count("MATCH (n) RETURN count(n)"), 1);  // only the repair flag
}

TEST_F(Store, StaleLastRatingStartsAFreshChain) {
  save(A, 1);
  must_run("MATCH (u:PERSON {identifier: 'Tolvane'}) SET u.last_rating = 'Tolvane:gone.test'");
  save(B, 2);
  EXPECT_EQ(last_rating("Tolvane"), B);
  EXPECT_EQ(count("MATCH (:RATING)-[n:NEXTRATING]->(:RATING) RETURN count(n)"), 0);
}

TEST_F(Store, PruningRemovesOnlyUninterestingOldCaptures) {
  const std::vector<std::string> capture = {"firehose-auto"};
  // Protected: links the user rated; public; explicit review; new enough.
  save("Tolvane:liked.test", 10);
  save("did:plc:u:liked.test", 10, capture);
  save("did:plc:me:own.test", 10);
  save("did:plc:u:own.test", 10, capture);
  {
    RatingData d;
    d.id = "did:plc:u:public.test";
    d.time = 10;
    d.tags = capture;
    d.is_public = true;
    ASSERT_TRUE(database::save_rating(conn(), d).ok());
    d.id = "did:plc:u:reviewed.test";
    d.is_public = false;
    d.is_explicit_review = true;
    ASSERT_TRUE(database::save_rating(conn(), d).ok());
  }
  save("did:plc:u:at-cutoff.test", 1000, capture);
  // 1,001 prunable captures. Author p1's chain runs new -> old -> kept, so
  // pruning the old one cuts it into two ends; the newer end by time wins.
  save("did:plc:p1:new.test", 5000, capture);
  save("did:plc:p1:old-cut.test", 999, capture);
  save("did:plc:p1:kept.test", 2000, capture);
  // The other 1,000 are written in one statement: their chains don't matter.
  must_run("MERGE (:PERSON {identifier: 'did:plc:p0', handle: '', last_rating: ''})");
  must_run(
      "UNWIND range(0, 999) AS i MATCH (p:PERSON {identifier: 'did:plc:p0'}) "
      "CREATE (p)-[:POSTED]->(:RATING {ratingId: 'did:plc:p0:old' + CAST(i AS STRING) + '.test', enjoyment: 10, "
      "time: 999 - i, tags: ['firehose-auto'], post_text: '', review_text: '', is_explicit_review: false, "
      "is_public: false, at_uri: ''})-[:ABOUT]->(:LINK {url: 'old' + CAST(i AS STRING) + '.test'})");

  auto pruned = database::prune_captures(conn(), 1000, {"Tolvane", "did:plc:me"});
  ASSERT_TRUE(pruned.ok()) << pruned.error();
  EXPECT_EQ(*pruned, 1001);

  for (const char* id : {"did:plc:u:liked.test", "did:plc:u:own.test", "did:plc:u:public.test",
                         "did:plc:u:reviewed.test", "did:plc:u:at-cutoff.test", "did:plc:p1:new.test"}) {
    EXPECT_EQ(count(("MATCH (r:RATING {ratingId: '" + std::string(id) + "'}) RETURN count(r)")), 1) << id;
  }
  EXPECT_EQ(count("MATCH (r:RATING) WHERE r.ratingId STARTS WITH 'did:plc:p0' RETURN count(r)"), 0);
  EXPECT_EQ(count("MATCH (u:PERSON {identifier: 'did:plc:p0'}) RETURN count(u)"), 0);
  EXPECT_EQ(count("MATCH (l:LINK) WHERE l.url STARTS WITH 'old' RETURN count(l)"), 0);
  EXPECT_EQ(last_rating("did:plc:p1"), "did:plc:p1:new.test");

  auto again = database::prune_captures(conn(), 1000, {"Tolvane", "did:plc:me"});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0);
}

TEST(CaptureCutoff, KeepsForeverWhenTheCutoffDoesNotFit) {
  EXPECT_EQ(database::capture_cutoff(1'000'000, 1), std::optional<std::int64_t>(1'000'000 - 86400));
  EXPECT_EQ(database::capture_cutoff(1'000'000, INT64_MAX / 86400 + 1), std::nullopt);
  EXPECT_EQ(database::capture_cutoff(INT64_MIN + 10, 1), std::nullopt);
  EXPECT_EQ(database::capture_cutoff(1'700'000'000, 106'751'991'167'301), std::nullopt);
}

// --- many ratings in one write -------------------------------------------------

namespace {

RatingData rating(std::string id, std::int64_t time, std::vector<std::string> tags = {}) {
  RatingData d;
  d.id = std::move(id);
  d.handle = "me.test";
  d.enjoyment = time % 11 - 3;
  d.time = time;
  d.tags = std::move(tags);
  return d;
}

std::vector<std::string> answers_text(const std::vector<Result<std::string>>& answers) {
  std::vector<std::string> out;
  for (const auto& a : answers) out.push_back(a ? *a : "error: " + a.error());
  return out;
}

// Two stores with the same history: one saves a list rating by rating, the
// other with save_ratings.
class Batch : public testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStdout();
    for (const char* name : {"single.db", "batch.db"}) {
      auto opened = database::open_db(dir_.file(name));
      ASSERT_TRUE(opened.ok()) << opened.error();
      stores_.push_back(std::move(opened).value());
    }
    testing::internal::GetCapturedStdout();
  }
  GraphConnection& single() { return stores_[0].conn; }
  GraphConnection& batch() { return stores_[1].conn; }

  // The same statements (and saves) in both stores.
  void both(const std::function<void(GraphConnection&)>& f) {
    f(single());
    f(batch());
  }

  // Saves the list both ways and compares the answers and the stores.
  void save_both(const std::vector<RatingData>& ratings, const std::string& what) {
    std::vector<Result<std::string>> one_by_one;
    for (const auto& r : ratings) one_by_one.push_back(database::save_rating(single(), r));
    testing::internal::CaptureStderr();
    auto together = database::save_ratings(batch(), ratings);
    // Saved together, not by the one-by-one fallback.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << what;
    EXPECT_EQ(answers_text(together), answers_text(one_by_one)) << what;
    EXPECT_EQ(test::first_difference(test::store_snapshot(single()), test::store_snapshot(batch())), "") << what;
  }

  test::TempDir dir_;
  std::vector<OpenDb> stores_;
};

// A pull's worth of records of one account: tags in mixed case, some empty,
// reviews present, empty and absent, equal times (ties), links that share a
// minimal form and so one id (the later one only takes flag and address).
std::vector<RatingData> pulled(const std::string& did, int n) {
  std::vector<RatingData> out;
  for (int i = 0; i < n; ++i) {
    auto d = rating(did + ":site" + std::to_string(i % (n - 3)) + ".test/item", 1000 + i / 4,
                    i % 3 ? std::vector<std::string>{"Music", "LONG read", ""} : std::vector<std::string>{});
    if (i % 4 == 1) d.review_text = "A fine review " + std::to_string(i);
    if (i % 4 == 2) d.review_text = "";
    d.is_explicit_review = i % 5 == 0;
    d.is_public = true;
    d.at_uri = "at://" + did + "/io.tolvane.rating/r" + std::to_string(i);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

TEST_F(Batch, PullsIntoAFreshStoreAndAgainAsSingleSavesDo) {
  const auto records = pulled("did:plc:me", test::kSanitizerBuild ? 12 : 24);
  save_both(records, "first pull");
  const std::string once = test::store_snapshot(batch());
  save_both(records, "second pull");
  EXPECT_EQ(test::first_difference(once, test::store_snapshot(batch())), "") << "a second pull changed the store";
}

TEST_F(Batch, MergesWithWhatTheStoreHolds) {
  // Local ratings, an earlier capture of the account's own link, another
  // person's chain, and a person whose last rating is gone.
  both([](GraphConnection& c) {
    for (const auto& d : {rating("Tolvane:site1.test/item", 5, {"Local"}), rating("did:plc:me:site2.test/item", 7),
                          rating("did:plc:other:site1.test/item", 8), rating("did:plc:other:x.test", 9),
                          rating("did:plc:stale:y.test", 3)}) {
      ASSERT_TRUE(database::save_rating(c, d).ok());
    }
    ASSERT_TRUE(database::run(c, "MATCH (u:PERSON {identifier: 'did:plc:stale'}) SET u.last_rating = 'did:plc:stale:z.test'").ok());
    // An existing rating that lost its link edge gets it back from a merge.
    ASSERT_TRUE(database::run(c, "MATCH (:RATING {ratingId: 'did:plc:other:x.test'})-[a:ABOUT]->() DELETE a").ok());
  });

  auto records = pulled("did:plc:me", test::kSanitizerBuild ? 8 : 12);
  RatingData other = rating("did:plc:other:x.test", 50, {"Ignored"});
  other.handle = std::nullopt;
  other.is_public = true;
  other.at_uri = "at://did:plc:other/io.tolvane.rating/x";
  records.insert(records.begin() + 3, other);
  // The stale pointer names a rating that this batch makes: no chain from it.
  records.push_back(rating("did:plc:stale:w.test", 11));
  records.push_back(rating("did:plc:stale:z.test", 12));
  records.push_back(rating("did:plc:stale:v.test", 13));
  records.insert(records.begin() + 5, rating("not an id", 1));
  records.push_back(rating("did:plc", 1));
  save_both(records, "into a used store");
}

TEST_F(Batch, EmptyAndInvalidOnlyListsWriteNothing) {
  save_both({}, "empty");
  save_both({rating("no-colon", 1), rating("did:plc:abc", 2)}, "invalid");
}
