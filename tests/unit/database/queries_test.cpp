// The store's reads against one real store per suite, built through the
// rating write so that chains are the ones the program makes.

#include "database/queries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "database/rating_data.hpp"
#include "database/ratings.hpp"
#include "test_support.hpp"

namespace tolvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using Ids = std::vector<std::string>;

// A database in a temporary folder, open for as long as it lives.
class Store {
 public:
  Store() {
    auto opened = database::open_db(dir_.file("tolvane.db"));
    if (!opened) throw std::runtime_error(opened.error());
    db_.emplace(std::move(opened).value());
  }
  GraphConnection& conn() { return db_->conn; }

  void save(RatingData data) {
    auto saved = database::save_rating(conn(), std::move(data));
    if (!saved) throw std::runtime_error(saved.error());
  }
  void run(std::string_view statement) {
    auto done = conn().query(statement);
    if (!done) throw std::runtime_error(done.error());
  }

 private:
  test::TempDir dir_;
  std::optional<OpenDb> db_;
};

RatingData rating(std::string id, std::string handle, std::int64_t enjoyment, std::int64_t time,
                  std::vector<std::string> tags = {}, std::string post = "", std::string review = "") {
  RatingData d;
  d.id = std::move(id);
  d.handle = std::move(handle);
  d.enjoyment = enjoyment;
  d.time = time;
  d.tags = std::move(tags);
  d.post_text = std::move(post);
  d.review_text = std::move(review);
  return d;
}

Ids ids_of(const auto& records) {
  Ids out;
  for (const auto& r : records) out.push_back(r.rating_id);
  return out;
}

// --- the main fixture -------------------------------------------------------
//
// Chains (in saving order):
//   alice  A1 a(100) -> A2 b(300) -> A3 c(200, public) -> A4 d(400)
//   bob    B1 a(150) -> B2 e(250)
//   Tolvane T1 b(120) -> T2 a(320)
//   carol  C1 a(50, capture) -> C2 f(60, capture)
//   dave   D1 g(500) -x- D3 i(520)    D2 h(510) removed as the pruning does
//   eve    E1 j(600) -> E2 (no link) -> E3 l(620)
// plus a rating with neither person nor link, and two subscriptions.

constexpr const char* A1 = "did:plc:alice:example.com/a";
constexpr const char* A2 = "did:plc:alice:example.com/b";
constexpr const char* A3 = "did:plc:alice:example.com/c";
constexpr const char* A4 = "did:plc:alice:example.com/d";
constexpr const char* B1 = "did:plc:bob:example.com/a";
constexpr const char* B2 = "did:plc:bob:example.com/e";
constexpr const char* T1 = "Tolvane:example.com/b";
constexpr const char* T2 = "Tolvane:example.com/a";
constexpr const char* C1 = "did:plc:carol:example.com/a";
constexpr const char* C2 = "did:plc:carol:example.com/f";
constexpr const char* D1 = "did:plc:dave:example.com/g";
constexpr const char* D2 = "did:plc:dave:example.com/h";
constexpr const char* D3 = "did:plc:dave:example.com/i";
constexpr const char* E1 = "did:plc:eve:example.com/j";
constexpr const char* E2 = "did:plc:eve:example.com/k";
constexpr const char* E3 = "did:plc:eve:example.com/l";
constexpr const char* kGhost = "ghost:example.com/z";

std::vector<RatingData> fixture_ratings() {
  std::vector<RatingData> r;
  r.push_back(rating(A1, "alice.test", 8, 100, {"news", "tech"}, "", "Great Read"));
  r.back().is_explicit_review = true;
  r.push_back(rating(A2, "alice.test", 4, 300, {}, "see example.com/b"));
  r.push_back(rating(A3, "alice.test", 7, 200, {"tech"}));
  r.back().is_public = true;
  r.back().at_uri = "at://did:plc:alice/io.tolvane.rating/3";
  r.push_back(rating(A4, "alice.test", 6, 400));
  r.push_back(rating(B1, "bob.test", 6, 150, {}, "50% off \"quoted\" deal"));
  r.push_back(rating(B2, "bob.test", 9, 250, {"music"}, "line two", "line one\nline two"));
  r.push_back(rating(T1, "", 9, 120, {}, "", "Loved it, snake_case too"));
  r.push_back(rating(T2, "", 5, 320));
  r.push_back(rating(C1, "carol.test", 10, 50, {"firehose-auto"}, "MATCH (n) DETACH DELETE n"));
  r.push_back(rating(C2, "carol.test", 10, 60, {"firehose-auto"}, "caught it"));
  r.push_back(rating(D1, "dave.test", 3, 500));
  r.push_back(rating(D2, "dave.test", 3, 510, {"firehose-auto"}));
  r.push_back(rating(D3, "dave.test", 3, 520));
  r.push_back(rating(E1, "eve.test", 2, 600));
  r.push_back(rating(E2, "eve.test", 2, 610));
  r.push_back(rating(E3, "eve.test", 2, 620));
  return r;
}

class QueriesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store_ = new Store();
    for (auto& data : fixture_ratings()) {
      seeds_.emplace(data.id, data);
      store_->save(std::move(data));
    }
    // What the capture pruning leaves: D2 gone with its edges, unbridged.
    store_->run("MATCH (r:RATING {ratingId: 'did:plc:dave:example.com/h'}) DETACH DELETE r");
    seeds_.erase(D2);
    // A rating that lost its link but still sits in its person's chain.
    store_->run("MATCH (:RATING {ratingId: 'did:plc:eve:example.com/k'})-[a:ABOUT]->() DELETE a");
    store_->run(
        "CREATE (:RATING {ratingId: 'ghost:example.com/z', enjoyment: 1, time: 9999, tags: [], post_text: 'ghost', "
        "review_text: 'ghost', is_explicit_review: false, is_public: false, at_uri: ''})");
    ASSERT_TRUE(database::add_subscription(conn(), "did:plc:bob", "Bob"));
    ASSERT_TRUE(database::add_subscription(conn(), "did:plc:carol", "Carol"));
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
    seeds_.clear();
  }

  static GraphConnection& conn() { return store_->conn(); }

  // The record a read should give for a seeded rating: the rating's own
  // fields, its link, and its person's (only) handle.
  static PostEntry post(const std::string& id) {
    const RatingData& s = seeds_.at(id);
    PostEntry e;
    e.rating_id = s.id;
    e.url = std::string(database::split_rating_id(s.id)->second);
    e.enjoyment = s.enjoyment;
    e.time = s.time;
    e.tags = s.tags;
    e.handle = s.handle.value_or("");
    e.post_text = s.post_text.value_or("");
    e.review_text = s.review_text.value_or("");
    e.is_explicit_review = s.is_explicit_review;
    e.is_public = s.is_public;
    e.at_uri = s.at_uri.value_or("");
    return e;
  }
  static std::string posts_json(const Ids& ids) {
    Json j = Json::array();
    for (const auto& id : ids) j.push_back(post(id));
    return j.dump();
  }
  static std::string hits_json(const Ids& ids) {
    Json j = Json::array();
    for (const auto& id : ids) {
      PostEntry p = post(id);
      j.push_back(ReviewSearchResult{p.rating_id, p.url, p.handle, p.enjoyment, p.time, p.review_text, p.post_text,
                                     p.tags});
    }
    return j.dump();
  }

  static Store* store_;
  static std::map<std::string, RatingData> seeds_;
};

Store* QueriesTest::store_ = nullptr;
std::map<std::string, RatingData> QueriesTest::seeds_;

// Every list read with its exact records, in order (times are all distinct).
TEST_F(QueriesTest, PostListsGiveTheExactRecordsNewestFirst) {
  struct Case {
    const char* what;
    Result<std::vector<PostEntry>> got;
    Ids want;
  };
  const Ids everyone = {E3, E1, D3, D1, A4, T2, A2, B2, A3, B1, T1, A1, C2, C1};
  Case cases[] = {
      {"all, limit 3", database::get_all_posts(conn(), 3), {E3, E1, D3}},
      {"all, limit 0", database::get_all_posts(conn(), 0), {}},
      {"all, limit above the count", database::get_all_posts(conn(), 4294967295u), everyone},
      {"one person", database::get_posts_by_did(conn(), "did:plc:alice"), {A4, A2, A3, A1}},
      {"the local owner", database::get_posts_by_did(conn(), "Tolvane"), {T2, T1}},
      {"an unknown person", database::get_posts_by_did(conn(), "did:plc:nobody"), {}},
      {"a person with blanks around", database::get_posts_by_did(conn(), " did:plc:alice"), {}},
      {"one link", database::get_posts_by_url(conn(), "example.com/a"), {T2, B1, A1, C1}},
      {"a link with its scheme", database::get_posts_by_url(conn(), "https://example.com/a"), {}},
      {"a link whose rating lost it", database::get_posts_by_url(conn(), "example.com/k"), {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.got) << c.got.error();
    EXPECT_EQ(Json(*c.got).dump(), posts_json(c.want));
  }
}

TEST_F(QueriesTest, PostJsonHasTheFieldsInOrder) {
  auto got = database::get_posts_by_url(conn(), "example.com/c");
  ASSERT_TRUE(got);
  EXPECT_EQ(Json(*got).dump(),
            R"([{"rating_id":"did:plc:alice:example.com/c","url":"example.com/c","enjoyment":7,"time":200,)"
            R"("tags":["tech"],"handle":"alice.test","post_text":"","review_text":"","is_explicit_review":false,)"
            R"("is_public":true,"at_uri":"at://did:plc:alice/io.tolvane.rating/3"}])");
}

TEST_F(QueriesTest, AllRatingIdsIncludeRatingsWithoutPersonOrLink) {
  auto got = database::get_all_rating_ids(conn());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Ids{kGhost, E3, E2, E1, D3, D1, A4, T2, A2, B2, A3, B1, T1, A1, C2, C1}));
}

// The query is a parameter: quotes, pattern characters, line breaks and
// Cypher all match literally, and none of them changes the store.
TEST_F(QueriesTest, SearchMatchesTheQueryLiterallyInReviewsAndPosts) {
  const auto before = database::get_all_rating_ids(conn());
  ASSERT_TRUE(before);
  struct Case {
    std::string query;
    Ids want;
  };
  const Case cases[] = {
      {"great", {A1}},
      {"GREAT READ", {A1}},
      {"see example.com", {A2}},  // post text only
      {"line two", {B2}},         // in both texts, listed once
      {"line one\nline two", {B2}},
      {"%", {B1}},
      {"snake%case", {}},
      {"_", {T1}},
      {"e_c", {T1}},
      {"\"quoted\"", {B1}},
      {"' OR '1'='1", {}},
      {"MATCH (n) DETACH DELETE n", {C1}},
      {"x') RETURN r.ratingId //", {}},
      {"\\", {}},
      {"ghost", {}},  // a rating without person and link is never a hit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = database::search_reviews(conn(), c.query);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(Json(*got).dump(), hits_json(c.want));
  }
  const auto after = database::get_all_rating_ids(conn());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
}

TEST_F(QueriesTest, EmptySearchMatchesEveryRatingNewestFirst) {
  auto got = database::search_reviews(conn(), "");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(Json(*got).dump(), hits_json({E3, E1, D3, D1, A4, T2, A2, B2, A3, B1, T1, A1, C2, C1}));
}

TEST_F(QueriesTest, NextHopFollowsEachRaterOneStepAlongTheChain) {
  struct Case {
    const char* url;
    std::vector<NextHopResult> want;
  };
  const Case cases[] = {
      {"example.com/a",
       {{"did:plc:alice", "example.com/a", "example.com/b", A2, 300},
        {"did:plc:bob", "example.com/a", "example.com/e", B2, 250},
        {"did:plc:carol", "example.com/a", "example.com/f", C2, 60}}},
      {"example.com/b",
       {{"Tolvane", "example.com/b", "example.com/a", T2, 320},
        {"did:plc:alice", "example.com/b", "example.com/c", A3, 200}}},
      {"example.com/g", {}},    // the next rating was pruned: the chain is cut there
      {"example.com/j", {}},    // the next rating has no link
      {"example.com/i", {}},    // the end of a chain
      {"example.com/zzz", {}},  // nobody rated it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = database::get_next_hop(conn(), c.url);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(Json(*got).dump(), Json(c.want).dump());
  }
}

TEST_F(QueriesTest, ChronologicalWindowWalksBothWaysWithinItsDepths) {
  struct Case {
    const char* id;
    std::uint8_t earlier, later;
    Ids previous, next;
  };
  const Case cases[] = {
      {A2, 10, 10, {A1}, {A3, A4}},
      {A2, 1, 1, {A1}, {A3}},
      {A1, 10, 10, {}, {A2, A3, A4}},  // the oldest rating
      {A4, 255, 255, {A1, A2, A3}, {}},  // the chain's end; depths above 10
      {A1, 0, 0, {}, {}},
      {A3, 0, 1, {}, {A4}},
      {D3, 10, 10, {}, {}},  // the walk stops at the cut
      {D1, 10, 10, {}, {}},
      {E1, 10, 10, {}, {E3}},  // a rating without a link is passed over
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.earlier) + "/" + std::to_string(c.later));
    auto got = database::get_chronological_ratings(conn(), c.id, c.earlier, c.later);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(got->has_value());
    const ChronologicalRatings& w = **got;
    EXPECT_EQ(Json(w.start).dump(), Json(post(c.id)).dump());
    // The walks ask for no order.
    EXPECT_THAT(ids_of(w.previous_ratings), UnorderedElementsAreArray(c.previous));
    EXPECT_THAT(ids_of(w.next_ratings), UnorderedElementsAreArray(c.next));
    for (const auto& e : w.previous_ratings) EXPECT_EQ(Json(e).dump(), Json(post(e.rating_id)).dump());
    for (const auto& e : w.next_ratings) EXPECT_EQ(Json(e).dump(), Json(post(e.rating_id)).dump());
  }
}

TEST_F(QueriesTest, ChronologicalWindowOfAMissingStartIsNone) {
  for (const char* id : {"did:plc:nobody:example.com/a", kGhost, E2, ""}) {
    SCOPED_TRACE(id);
    for (std::uint8_t depth : {0, 10}) {
      auto got = database::get_chronological_ratings(conn(), id, depth, depth);
      ASSERT_TRUE(got) << got.error();
      EXPECT_FALSE(got->has_value());
    }
  }
}

TEST_F(QueriesTest, SubscriptionsOfTheFixture) {
  auto got = database::get_subscriptions(conn());
  ASSERT_TRUE(got);
  Json j = *got;
  std::vector<std::string> dumped;
  for (const auto& e : j) dumped.push_back(e.dump());
  EXPECT_THAT(dumped, UnorderedElementsAre(R"({"did":"did:plc:bob","label":"Bob"})",
                                           R"({"did":"did:plc:carol","label":"Carol"})"));
}

// --- limits on longer chains and busier links ----------------------------------

class QueryLimitsTest : public ::testing::Test {
 protected:
  // did:plc:many rates many.example/0..59 at times 0..59 (one chain);
  // 120 fans rate popular.example at 1000+i, and the first 40 of them then
  // rate follow.example/i at 2000+i.
  static void SetUpTestSuite() {
    store_ = new Store();
    for (int i = 0; i < 60; ++i) {
      store_->save(rating("did:plc:many:many.example/" + std::to_string(i), "many.test", 5, i));
    }
    for (int i = 0; i < 120; ++i) {
      store_->save(rating(fan(i) + ":popular.example", "", 5, 1000 + i));
    }
    for (int i = 0; i < 40; ++i) {
      store_->save(rating(fan(i) + ":follow.example/" + std::to_string(i), "", 5, 2000 + i));
    }
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }
  static std::string fan(int i) { return "did:plc:fan" + std::to_string(i); }
  static GraphConnection& conn() { return store_->conn(); }
  static Store* store_;
};

Store* QueryLimitsTest::store_ = nullptr;

// One test: each test case runs in a process of its own under ctest, and
// this store takes a few hundred saves to build.
TEST_F(QueryLimitsTest, ListsAndWindowsStopAtTheirLimits) {
  auto by_did = database::get_posts_by_did(conn(), "did:plc:many");
  ASSERT_TRUE(by_did);
  ASSERT_EQ(by_did->size(), 50u);
  EXPECT_EQ(by_did->front().time, 59);
  EXPECT_EQ(by_did->back().time, 10);

  auto by_url = database::get_posts_by_url(conn(), "popular.example");
  ASSERT_TRUE(by_url);
  ASSERT_EQ(by_url->size(), 100u);
  EXPECT_EQ(by_url->front().time, 1119);
  EXPECT_EQ(by_url->back().time, 1020);

  auto hops = database::get_next_hop(conn(), "popular.example");
  ASSERT_TRUE(hops);
  ASSERT_EQ(hops->size(), 30u);
  for (std::size_t k = 0; k < hops->size(); ++k) {
    const int i = 39 - static_cast<int>(k);
    EXPECT_EQ((*hops)[k].source_did, fan(i));
    EXPECT_EQ((*hops)[k].next_url, "follow.example/" + std::to_string(i));
    EXPECT_EQ((*hops)[k].next_time, 2000 + i);
  }

  // The window's depth is held at ten on each side.
  auto got = database::get_chronological_ratings(conn(), "did:plc:many:many.example/30", 255, 200);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  Ids previous, next;
  for (int i = 20; i < 30; ++i) previous.push_back("did:plc:many:many.example/" + std::to_string(i));
  for (int i = 31; i < 41; ++i) next.push_back("did:plc:many:many.example/" + std::to_string(i));
  EXPECT_THAT(ids_of((*got)->previous_ratings), UnorderedElementsAreArray(previous));
  EXPECT_THAT(ids_of((*got)->next_ratings), UnorderedElementsAreArray(next));

  // The empty search gives the 50 newest ratings (all have texts), also when
  // the newest of all has neither person nor link and so is no answer.
  for (bool ghost : {false, true}) {
    SCOPED_TRACE(ghost ? "with a newer rating without person or link" : "every rating whole");
    if (ghost) {
      store_->run(
          "CREATE (:RATING {ratingId: 'ghost:example.com/z', enjoyment: 1, time: 9999, tags: [], post_text: 'ghost', "
          "review_text: 'ghost', is_explicit_review: false, is_public: false, at_uri: ''})");
    }
    auto hits = database::search_reviews(conn(), "");
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 50u);
    for (std::size_t k = 0; k < hits->size(); ++k) {
      EXPECT_EQ((*hits)[k].time, k < 40 ? 2039 - static_cast<int>(k) : 1119 - static_cast<int>(k - 40));
    }
  }
}

// --- subscriptions ------------------------------------------------------------

std::map<std::string, std::string> subscriptions(GraphConnection& conn) {
  auto got = database::get_subscriptions(conn);
  EXPECT_TRUE(got);
  std::map<std::string, std::string> out;
  if (got) {
    for (const auto& s : *got) {
      EXPECT_FALSE(out.count(s.did)) << "listed twice: " << s.did;
      out[s.did] = s.label;
    }
  }
  return out;
}

TEST(Subscriptions, FollowUnfollowAndFollowAgain) {
  Store store;
  EXPECT_THAT(subscriptions(store.conn()), IsEmpty());

  ASSERT_TRUE(database::add_subscription(store.conn(), "did:plc:b", "Bob"));
  ASSERT_TRUE(database::add_subscription(store.conn(), "did:plc:b", "Bob"));  // the same again
  ASSERT_TRUE(database::add_subscription(store.conn(), " did:plc:c ", "o'Neil \"C\""));
  EXPECT_EQ(subscriptions(store.conn()),
            (std::map<std::string, std::string>{{"did:plc:b", "Bob"}, {" did:plc:c ", "o'Neil \"C\""}}));

  // Another label for a followed account is refused; the first one stays.
  EXPECT_FALSE(database::add_subscription(store.conn(), "did:plc:b", "Robert"));
  EXPECT_EQ(subscriptions(store.conn())["did:plc:b"], "Bob");

  ASSERT_TRUE(database::remove_subscription(store.conn(), "did:plc:c"));  // blanks are part of the DID
  ASSERT_TRUE(database::remove_subscription(store.conn(), "did:plc:nobody"));
  EXPECT_EQ(subscriptions(store.conn()).size(), 2u);

  ASSERT_TRUE(database::remove_subscription(store.conn(), "did:plc:b"));
  ASSERT_TRUE(database::add_subscription(store.conn(), "did:plc:b", "Robert"));
  EXPECT_EQ(subscriptions(store.conn()),
            (std::map<std::string, std::string>{{"did:plc:b", "Robert"}, {" did:plc:c ", "o'Neil \"C\""}}));
}

// --- cohorts --------------------------------------------------------------------

constexpr const char* kMe = "did:plc:me";
constexpr const char* kQuoted = "did:plc:o'neil\"q";

class CohortTest : public ::testing::Test {
 protected:
  // Tolvane likes liked5 (5) and shared (8), not low (4); the account likes
  // liked5 (9) and mine (7), not low (4). x rated liked5 (1) and shared (2);
  // y rated only low; z rated mine (3).
  static void SetUpTestSuite() {
    store_ = new Store();
    const struct {
      std::string owner;
      const char* link;
      std::int64_t enjoyment;
    } ratings[] = {
        {"Tolvane", "liked5.example", 5}, {"Tolvane", "low.example", 4},    {"Tolvane", "shared.example", 8},
        {kMe, "liked5.example", 9},       {kMe, "low.example", 4},          {kMe, "mine.example", 7},
        {"did:plc:x", "liked5.example", 1}, {"did:plc:x", "shared.example", 2}, {"did:plc:y", "low.example", 10},
        {"did:plc:z", "mine.example", 3}, {kQuoted, "quote.example", 9},
    };
    std::int64_t time = 0;
    for (const auto& r : ratings) store_->save(rating(r.owner + ":" + r.link, "", r.enjoyment, ++time));
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }
  static GraphConnection& conn() { return store_->conn(); }
  static Store* store_;
};

Store* CohortTest::store_ = nullptr;

TEST_F(CohortTest, LikedLinksOfTheUsersOwnIdentifiersEachOnce) {
  EXPECT_THAT(database::get_cohort_urls(conn(), {"Tolvane", kMe}),
              UnorderedElementsAre("liked5.example", "shared.example", "mine.example"));
  EXPECT_THAT(database::get_cohort_urls(conn(), {"Tolvane"}), UnorderedElementsAre("liked5.example", "shared.example"));
  EXPECT_THAT(database::get_cohort_urls(conn(), {kQuoted}), ElementsAre("quote.example"));
  EXPECT_THAT(database::get_cohort_urls(conn(), {"did:plc:nobody"}), IsEmpty());
  EXPECT_THAT(database::get_cohort_urls(conn(), {"did:plc:nobody", "Tolvane"}),
              UnorderedElementsAre("liked5.example", "shared.example"));
}

TEST_F(CohortTest, PeopleWhoRatedALikedLinkWithAnyScoreEachOnce) {
  // Each own identifier finds the other one, never itself.
  EXPECT_THAT(database::get_people_with_shared_interests(conn(), {"Tolvane", kMe}),
              UnorderedElementsAre(kMe, "Tolvane", "did:plc:x", "did:plc:z"));
  EXPECT_THAT(database::get_people_with_shared_interests(conn(), {"Tolvane"}),
              UnorderedElementsAre(kMe, "did:plc:x"));
  EXPECT_THAT(database::get_people_with_shared_interests(conn(), {kMe}),
              UnorderedElementsAre("Tolvane", "did:plc:x", "did:plc:z"));
  EXPECT_THAT(database::get_people_with_shared_interests(conn(), {kQuoted}), IsEmpty());
  EXPECT_THAT(database::get_people_with_shared_interests(conn(), {"did:plc:nobody"}), IsEmpty());
}

TEST_F(CohortTest, AnEmptyListIsRefusedWithOneLineAndGivesNothing) {
  ::testing::internal::CaptureStderr();
  auto urls = database::get_cohort_urls(conn(), {});
  auto people = database::get_people_with_shared_interests(conn(), {});
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(urls, IsEmpty());
  EXPECT_THAT(people, IsEmpty());
  EXPECT_THAT(printed, ::testing::MatchesRegex("\\[cohort\\] url query prepare failed: [^\n]+\n"
                                               "\\[cohort\\] query prepare failed: [^\n]+\n"));
}

}  // namespace
}  // namespace tolvane
