/*
 * Checks the scoring of posts against rated links, step by step and then as a whole. The steps are
 * tried alone: the links with the highest dot products are picked as neighbours, the directions of
 * their ratings are weighed into a score, and the strongest one is named as the reason. The
 * fixture's tests run taste_scores over a store with a fake model that records its calls, so they
 * also show what is cached between calls and whether the model or the store is asked first.
 */
#include "taste/scores.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "fake_embedder.hpp"
#include "store_fixture.hpp"

namespace tolvane {
namespace {

using taste::LinkVectors;
using taste::Neighbour;
using taste::RatedLink;
using taste::Vector;
using test::FakeEmbedder;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::string dumped(const Json& j) { return j.dump(); }

// Floats are written with the fewest digits that read back as the same float. Widened to double
// first, 0.18f would print as 0.18000000715255737. NaN and the infinities have no form in JSON and
// become null.
TEST(TasteJson, FloatsAreTheShortestTextOfTheFloat) {
  struct Case {
    float in;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {0.18f, "0.18"},
           {1.0f / 1.5f, "0.6666667"},
           {5.0f / 5.5f, "0.90909094"},
           {0.70710677f, "0.70710677"},
           {-0.25f, "-0.25"},
           {10.0f, "10.0"},
           {1e-7f, "1e-07"},
           {kNaN, "null"},
           {kInf, "null"},
           {-kInf, "null"},
       }) {
    EXPECT_EQ(dumped(taste::float_json(c.in)), c.out) << c.in;
  }
}

TEST(TasteScore, NeighbourScore) {
  // y of each rated link, by index.
  const std::vector<float> y = {1.0f, -1.0f, 0.0f, 1.0f, 1.0f, 1.0f};
  struct Case {
    std::vector<Neighbour> neighbours;
    float score;
  };
  // Weights are squared similarities, and the divisor is 0.5 plus their sum. One full match gives
  // 1 / 1.5 and five give 5 / 5.5, so more agreement moves the score towards 1 without reaching
  // it. A NaN similarity, like a negative one, weighs nothing: the NaN row leaves -1 * 0.25 over
  // 0.75.
  for (const Case& c : std::vector<Case>{
           {{}, 0.0f},
           {{{0, 1.0f}}, 1.0f / 1.5f},
           {{{0, 1.0f}, {3, 1.0f}, {4, 1.0f}, {5, 1.0f}, {0, 1.0f}}, 5.0f / 5.5f},
           // A negative similarity adds nothing but still counts among the five.
           {{{0, 1.0f}, {1, -0.5f}}, 1.0f / 1.5f},
           {{{1, 0.5f}}, -0.25f / 0.75f},
           {{{0, -0.2f}, {1, 0.0f}}, 0.0f},
           {{{0, kNaN}, {1, 0.5f}}, -0.25f / 0.75f},
           {{{2, 1.0f}}, 0.0f},
       }) {
    EXPECT_FLOAT_EQ(taste::neighbour_score(c.neighbours, y), c.score);
  }
  // Ratings 1..10 map to -1..1 around the middle 5.5, by (rating - 5.5) / 4.5.
  EXPECT_EQ(taste::direction(10), 1.0f);
  EXPECT_EQ(taste::direction(1), -1.0f);
  EXPECT_EQ(taste::direction(5.5f), 0.0f);
  EXPECT_FLOAT_EQ(taste::direction(7), 1.5f / 4.5f);
}

TEST(TasteScore, NearestKeepsFiveMostSimilarWithTiesInLinkOrder) {
  auto v = [](float a, float b) { return std::optional<Vector>(Vector{a, b}); };
  // Seven of the eight links have a vector, so two must fall out: index 5 at 0 and index 4 at -1.
  // The gap at index 1 still takes up its place, so indices stay positions in the list.
  LinkVectors links = {v(0.5f, 0), std::nullopt, v(1, 0), v(0.5f, 0), v(-1, 0), v(0, 1), v(0.9f, 0), v(0.2f, 0)};
  auto got = taste::nearest(links, Vector{1, 0});
  std::vector<std::pair<std::size_t, float>> pairs;
  for (auto n : got) pairs.emplace_back(n.index, n.similarity);
  EXPECT_THAT(pairs, testing::ElementsAre(std::pair<std::size_t, float>{2, 1.0f}, std::pair<std::size_t, float>{6, 0.9f},
                                          std::pair<std::size_t, float>{0, 0.5f}, std::pair<std::size_t, float>{3, 0.5f},
                                          std::pair<std::size_t, float>{7, 0.2f}));
  auto left_out = taste::nearest(links, Vector{1, 0}, 2);
  EXPECT_EQ(left_out.front().index, 6u);
  // Vectors of different lengths meet over their common length.
  EXPECT_FLOAT_EQ(taste::nearest({Vector{1, 2, 3}}, Vector{2, 1}).front().similarity, 4.0f);
  EXPECT_TRUE(taste::nearest({std::nullopt}, Vector{1}).empty());
}

// Against the plain definition (every dot product, then a stable sort under
// the total order), on many links with ties, gaps and shorter vectors.
TEST(TasteScore, NearestMatchesAStableSortOfAllLinks) {
  std::mt19937 rng(5);
  // Coordinates come in steps of 0.5, which makes ties frequent and keeps the products and sums
  // exact in binary. Of ten shapes, one gives a link without a vector and one a vector of two
  // components.
  std::uniform_int_distribution<int> pick(-2, 2), shape(0, 9);
  for (int round = 0; round < 50; ++round) {
    LinkVectors links;
    for (int i = 0; i < 40; ++i) {
      int s = shape(rng);
      if (s == 0) {
        links.emplace_back();
        continue;
      }
      Vector v(s == 1 ? 2 : 3);
      for (float& x : v) x = static_cast<float>(pick(rng)) * 0.5f;
      links.emplace_back(v);
    }
    Vector query = {static_cast<float>(pick(rng)), 0.5f, static_cast<float>(pick(rng))};
    std::optional<std::size_t> leave_out;
    // Even rounds leave a link out; the modulo keeps the index within the forty links.
    if (round % 2 == 0) leave_out = static_cast<std::size_t>(round % 40);

    std::vector<Neighbour> all;
    for (std::size_t i = 0; i < links.size(); ++i) {
      if (!links[i] || leave_out == i) continue;
      // Adding to -0.0 leaves the other number as it is, including a negative zero, which a start
      // at +0.0 would turn positive. An order that tells the two zeros apart would then sort
      // differently.
      float dot = -0.0f;
      for (std::size_t k = 0; k < std::min(links[i]->size(), query.size()); ++k) dot += (*links[i])[k] * query[k];
      all.push_back({i, dot});
    }
    // Swapped arguments sort the highest similarity first, and the stable sort keeps equal ones in
    // link order.
    std::stable_sort(all.begin(), all.end(),
                     [](const Neighbour& a, const Neighbour& b) { return taste::total_less(b.similarity, a.similarity); });
    // The minimum matters: resize would pad a shorter list with made-up neighbours.
    all.resize(std::min<std::size_t>(all.size(), 5));

    auto got = taste::nearest(links, query, leave_out);
    ASSERT_EQ(got.size(), all.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].index, all[k].index) << "round " << round << " place " << k;
      EXPECT_EQ(got[k].similarity, all[k].similarity);
    }
  }
}

TEST(TasteScore, StrongestNeighbour) {
  std::vector<RatedLink> links;
  // Names follow the index, since the size is read before the link is added; the rating check
  // below turns the name back into an index.
  for (float r : {10.0f, 1.0f, 5.5f, 10.0f}) links.push_back(RatedLink{"l" + std::to_string(links.size()), {}, 0, r, false});
  const auto y = taste::directions(links);
  struct Case {
    std::vector<Neighbour> neighbours;
    std::optional<std::string> url;
    float similarity;
  };
  for (const Case& c : std::vector<Case>{
           {{}, std::nullopt, 0},
           {{{0, 0.9f}, {1, 0.5f}}, "l0", 0.9f},
           // Equal influence: the later one, the less or equally similar.
           {{{0, 0.6f}, {3, 0.6f}}, "l3", 0.6f},
           {{{1, 0.6f}, {0, 0.6f}}, "l0", 0.6f},
           // Nothing weighs: the last neighbour, its similarity as computed.
           {{{0, 0.0f}, {1, -0.3f}}, "l1", -0.3f},
           // y = 0 has no influence unless nothing has any.
           {{{2, 1.0f}, {0, 0.1f}}, "l0", 0.1f},
           {{{0, -0.1f}, {2, 1.0f}}, "l2", 1.0f},
       }) {
    auto got = taste::strongest(links, y, c.neighbours);
    ASSERT_EQ(got.has_value(), c.url.has_value());
    if (!got) continue;
    EXPECT_EQ(got->url, *c.url);
    EXPECT_EQ(got->similarity, c.similarity);
    EXPECT_EQ(got->rating, links[std::stoul(c.url->substr(1))].rating);
  }
}

TEST(TasteScore, LinkVectorsAreNormalisedSums) {
  TasteState state;
  FakeEmbedder model;
  model.set("a", {1, 0, 0, 0});
  model.set("b", {0, 1, 0, 0});
  model.set("c", {0, 0, 3, 4});
  std::vector<RatedLink> links = {{"x", {"a", "b"}, 1, 8, true}, {"y", {}, 0, 2, false}, {"z", {"c"}, 0, 9, true}};
  auto vectors = taste::link_vectors(state, model, links);
  ASSERT_TRUE(vectors.ok());
  ASSERT_EQ(vectors->size(), 3u);
  // The texts a and b sum to (1, 1, 0, 0), which is divided by its length 1.4142; c goes from (3,
  // 4) to (0.6, 0.8) in the last two places.
  EXPECT_THAT(*(*vectors)[0], testing::ElementsAre(testing::FloatEq(0.70710677f), testing::FloatEq(0.70710677f), 0, 0));
  EXPECT_FALSE((*vectors)[1].has_value());
  EXPECT_THAT(*(*vectors)[2], testing::ElementsAre(0, 0, testing::FloatEq(0.6f), testing::FloatEq(0.8f)));
  EXPECT_EQ(model.calls().size(), 1u);
  // Opposite texts sum to zero: the zero vector is kept as it is.
  model.set("-a", {-1, 0, 0, 0});
  auto zero = taste::link_vectors(state, model, {{"w", {"a", "-a"}, 0, 5, true}});
  ASSERT_TRUE(zero.ok());
  // A zero vector has no length to divide by; dividing would give NaN.
  EXPECT_THAT(*(*zero)[0], testing::ElementsAre(0, 0, 0, 0));
}

class TasteScores : public test::TasteStore {
 protected:
  // The base set-up is called here because this override replaces it. The first post has the same
  // vector as the jazz tag, and the second is at right angles to both tags.
  void SetUp() override {
    TasteStore::SetUp();
    model_ = std::make_shared<FakeEmbedder>();
    model_->set("jazz", {1, 0, 0, 0});
    model_->set("metal", {0, 1, 0, 0});
    model_->set("smooth jazz all night long", {1, 0, 0, 0});
    model_->set("nothing like either of them", {0, 0, 1, 0});
  }

  taste::ModelSource source() {
    return [m = model_]() -> Result<taste::EmbedderPtr> { return taste::EmbedderPtr(m); };
  }
  static taste::ModelSource no_model() {
    return []() -> Result<taste::EmbedderPtr> { return fail("not downloaded"); };
  }

  Result<Json> scores(std::vector<std::string> posts, const taste::ModelSource& src) {
    testing::internal::CaptureStdout();
    auto r = taste::taste_scores(runtime_, state_, src, db(), std::move(posts));
    printed_ = testing::internal::GetCapturedStdout();
    return r;
  }

  Runtime runtime_;
  TasteState state_;
  std::shared_ptr<FakeEmbedder> model_;
  std::string printed_;
};

// The model is asked for first, unlike in taste_diagnostics. Without one the answer is a single
// null, not an error or a list; with one, the same closed store answers busy.
TEST_F(TasteScores, NoModelGivesNullWithoutTouchingTheStore) {
  db().close();  // a read would answer busy
  auto r = scores({"smooth jazz all night long"}, no_model());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_null());
  auto busy = scores({"smooth jazz all night long"}, source());
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "database is busy (syncing)");
}

TEST_F(TasteScores, ScoresPostsAgainstRatedLinks) {
  rate({.owner = "Tolvane", .url = "a.example", .enjoyment = 10, .tags = {"jazz"}});
  rate({.owner = "Tolvane", .url = "b.example", .enjoyment = 1, .tags = {"metal"}});
  // Answers keep the posts' places, so the repeated post is answered twice and the second one,
  // with four words but for its link, gets null.
  auto r = scores({"smooth jazz all night long", "four words and https://a.link", "smooth jazz all night long",
                   "nothing like either of them"},
                  source());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 4u);
  const std::string liked = R"({"score":0.6666667,"because":{"url":"a.example","rating":10.0,"similarity":1.0}})";
  EXPECT_EQ(r->at(0).dump(), liked);
  EXPECT_TRUE(r->at(1).is_null());
  EXPECT_EQ(r->at(2).dump(), liked);
  // Unlike both: score 0, and the last of the two equally weak neighbours
  // (which comes last depends on the store's row order).
  const Json& last = r->at(3);
  EXPECT_EQ(last["score"].dump(), "0.0");
  EXPECT_EQ(last["because"]["similarity"].dump(), "0.0");
  EXPECT_EQ(last["because"]["rating"].dump(), last["because"]["url"] == "a.example" ? "10.0" : "1.0");
  EXPECT_THAT(printed_, testing::MatchesRegex("\\[taste\\] scored 4 posts in [0-9]+\\.[0-9][0-9] s\n"));
  // The repeated post was embedded once; the links' texts and the posts
  // in one call each.
  EXPECT_THAT(model_->batch_sizes(), testing::ElementsAre(2, 2));

  // Everything is cached now; no posts still prints the line.
  auto empty = scores({}, source());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->dump(), "[]");
  EXPECT_THAT(printed_, testing::MatchesRegex("\\[taste\\] scored 0 posts in .*"));
  EXPECT_EQ(model_->calls().size(), 2u);
}

TEST_F(TasteScores, NoRatedLinkWithTextGivesNulls) {
  auto none = scores({"smooth jazz all night long", "x"}, source());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->dump(), "[null,null]");
  // Without a link vector there is nothing to compare with, so the answer is one null per post,
  // with no printed line and no call to the model.
  EXPECT_EQ(printed_, "");
  rate({.owner = "Tolvane", .url = "a.example", .enjoyment = 10});
  auto textless = scores({"smooth jazz all night long"}, source());
  EXPECT_EQ(textless->dump(), "[null]");
  EXPECT_TRUE(model_->calls().empty());
}

TEST_F(TasteScores, EmbeddingFailureIsTheAnswer) {
  rate({.owner = "Tolvane", .url = "a.example", .enjoyment = 10, .tags = {"jazz"}});
  model_->fail_with("tokenizer exploded");
  auto r = scores({"smooth jazz all night long"}, source());
  // Unlike a model that can't be had, which gives null, a failed embedding fails the whole call.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "tokenizer exploded");
}

TEST(TastePosts, ReadsTheListOfPosts) {
  // Unknown keys are ignored and an empty text is accepted; scoring has null for a text that
  // short.
  auto ok = taste::read_posts(Json::parse(R"([{"text":"a","other":1},{"text":""}])"));
  ASSERT_TRUE(ok.ok());
  EXPECT_THAT(*ok, testing::ElementsAre("a", ""));
  struct Case {
    const char* json;
    const char* error;
  };
  // Checked from the outside in: the list, the entry, the presence of text, then its type.
  for (const Case& c : std::vector<Case>{
           {R"({"text":"a"})", "invalid type: map, expected a sequence"},
           {R"(["a"])", "invalid type: string \"a\", expected struct TastePost"},
           {R"([{"txt":"a"}])", "missing field `text`"},
           {R"([{"text":5}])", "invalid type: integer `5`, expected a string"},
       }) {
    auto r = taste::read_posts(Json::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace tolvane
