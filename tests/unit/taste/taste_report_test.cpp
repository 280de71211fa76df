/*
 * Checks the taste report from its figures up to the printed and JSON forms. build_report takes
 * rated links with one optional vector per link, and pool posts with one vector per post, the
 * lists matched by position; a small set of plane vectors keeps the expected numbers traceable by
 * hand. The fixture's tests then go from stored ratings through an embedding model to the same
 * report, and read the summary from captured stdout.
 */
#include "taste/report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>

#include "fake_embedder.hpp"
#include "semantic/embedder.hpp"
#include "store_fixture.hpp"

namespace tolvane {
namespace {

using taste::LinkVectors;
using taste::PoolPost;
using taste::RatedLink;
using taste::Report;
using taste::Vector;
using testing::ElementsAre;
using testing::FloatNear;

constexpr float kTol = 1e-5f;

// posts says how many of the leading texts are by others, so a longer list means the last one is
// the user's own. own must be worked out before std::move(texts) empties the vector.
RatedLink link(std::string url, float rating, std::size_t posts, std::vector<std::string> texts) {
  bool own = texts.size() > posts;
  return RatedLink{std::move(url), std::move(texts), posts, rating, own};
}

// Four rated links in the plane, one without text, and three everyday posts;
// every expected number below is worked out by hand from these vectors.
struct Designed {
  std::vector<RatedLink> links = {
      link("l0", 9, 1, {"post about l0", "mine"}),
      link("l1", 8, 0, {"mine"}),
      link("l2", 2, 0, {"mine"}),
      link("l3", 6.5f, 0, {}),
  };
  // Unit vectors, so a dot product is the similarity: l0 and l1 give 0.8, l0 and l2 0.6, l1 and l2
  // 0.48 + 0.48 = 0.96. Entry i belongs to link i, and nullopt marks the link without text.
  LinkVectors vectors = {Vector{1, 0}, Vector{0.8f, 0.6f}, Vector{0.6f, 0.8f}, std::nullopt};
  std::vector<PoolPost> pool = {{"p0", "h0", "everyday post zero"}, {"p1", "h1", "everyday post one"},
                                {"p2", "", "everyday post two"}};
  std::vector<Vector> pool_vectors = {{1, 0}, {0, 1}, {-1, 0}};
};

std::vector<std::string> urls(const std::vector<taste::PoolResult>& posts) {
  std::vector<std::string> out;
  for (const auto& p : posts) out.push_back(p.url);
  return out;
}

TEST(TasteReport, HandWorkedReport) {
  Designed d;
  Report r = taste::build_report(d.links, d.vectors, d.pool, d.pool_vectors);

  EXPECT_EQ(r.rated_links, 4u);
  // The three text counts split the rated links without overlap: l0 has a post by others, l1 and
  // l2 have own text only, l3 has none.
  EXPECT_EQ(r.with_posts, 1u);
  EXPECT_EQ(r.own_text_only, 2u);
  EXPECT_EQ(r.without_text, 1u);
  EXPECT_THAT(r.rating_counts, ElementsAre(0, 1, 0, 0, 0, 0, 1, 1, 1, 0));  // 6.5 rounds to 7
  // l3 with its 6.5 is neither liked nor disliked, so the two counts don't add up to four.
  EXPECT_EQ(r.liked, 2u);
  EXPECT_EQ(r.disliked, 1u);
  EXPECT_EQ(r.pool, 3u);
  EXPECT_EQ(r.evaluated, 3u);

  // Leave-one-out: l0 against l1 (0.8) and l2 (0.6), and so on.
  ASSERT_EQ(r.links.size(), 4u);
  std::map<std::string, taste::LinkResult> rows;
  // The report's rows are sorted by misfit, so they are looked up by url here.
  for (const auto& row : r.links) rows[row.url] = row;
  // A score is the sum of direction times squared similarity, over 0.5 plus the sum of the
  // squares. With directions (rating - 5.5) / 4.5, l0 gets 0.5555556 * 0.64 - 0.7777778 * 0.36 =
  // 0.0755556 over 0.5 + 1.
  EXPECT_THAT(*rows["l0"].score, FloatNear(0.0755556f / 1.5f, kTol));
  EXPECT_THAT(*rows["l1"].score, FloatNear(-0.7777778f * 0.2816f / 2.0616f, kTol));
  EXPECT_THAT(*rows["l2"].score, FloatNear(0.792f / 1.7816f, kTol));
  // A prediction is the mean of the neighbours' ratings weighted by squared similarity, without
  // the extra 0.5: for l0, 8 * 0.64 + 2 * 0.36 = 5.84 over a weight sum of 1.
  EXPECT_THAT(*rows["l0"].predicted, FloatNear(5.84f, kTol));
  EXPECT_THAT(*rows["l1"].predicted, FloatNear(7.6032f / 1.5616f, kTol));
  EXPECT_THAT(*rows["l2"].predicted, FloatNear(10.6128f / 1.2816f, kTol));
  EXPECT_FALSE(rows["l3"].score.has_value());
  EXPECT_FALSE(rows["l3"].predicted.has_value());
  EXPECT_TRUE(rows["l3"].nearest.empty());
  EXPECT_EQ(rows["l0"].sample, "post about l0");
  EXPECT_EQ(rows["l3"].sample, "");
  // Two neighbours: the link itself is left out and l3 has no vector. The closest comes first,
  // 0.96 before l0's 0.8.
  ASSERT_EQ(rows["l1"].nearest.size(), 2u);
  EXPECT_EQ(rows["l1"].nearest[0].url, "l2");
  EXPECT_THAT(rows["l1"].nearest[0].similarity, FloatNear(0.96f, kTol));
  EXPECT_EQ(rows["l1"].nearest[0].rating, 2.0f);

  // Misfits first: the disliked l2 scores highest, the liked l1 negative;
  // the link without a vector last.
  std::vector<std::string> order;
  for (const auto& row : r.links) order.push_back(row.url);
  EXPECT_THAT(order, ElementsAre("l2", "l1", "l0", "l3"));

  // Everyday posts: p0 likes l0, p1 leans to the disliked l2, p2 is
  // opposite to all (score 0, because = the last neighbour, l0 at -1).
  EXPECT_THAT(urls(r.top_posts), ElementsAre("p0", "p2", "p1"));
  EXPECT_THAT(urls(r.bottom_posts), ElementsAre("p1", "p2", "p0"));
  // Weights 1, 0.64 and 0.36 for l0, l1 and l2 give 0.7777778 + 0.3555556 - 0.28 = 0.853333, over
  // 0.5 + 2.
  EXPECT_THAT(r.top_posts[0].score, FloatNear(0.853333f / 2.5f, kTol));
  EXPECT_EQ(r.top_posts[0].because->url, "l0");
  EXPECT_THAT(r.bottom_posts[0].score, FloatNear(-0.297778f / 1.5f, kTol));
  EXPECT_EQ(r.bottom_posts[0].because->url, "l2");
  EXPECT_EQ(r.top_posts[1].score, 0.0f);
  EXPECT_EQ(r.top_posts[1].because->url, "l0");
  // The similarity is reported as computed, though a negative one weighs nothing in the score.
  EXPECT_EQ(r.top_posts[1].because->similarity, -1.0f);

  // l0 at 0.05 beats p1 and p2, l1 at -0.11 beats p1 alone, and p0 at 0.34 is above both.
  EXPECT_THAT(*r.liked_above_everyday, FloatNear(0.5f, kTol));  // 3 of 6 pairs
  // l2 scores 0.44, above the three pool posts, so none of its pairs counts.
  EXPECT_EQ(*r.disliked_below_everyday, 0.0f);
  // Mean distance between rating and prediction, such as 9 - 5.84 = 3.16 for l0.
  EXPECT_THAT(*r.error_nearest, FloatNear((3.16f + 3.131148f + 6.280899f) / 3, kTol));
  // The plain guess for a link is the average of the other rated links, l3 included: 5.5 for l0,
  // 5.83 for l1 and 7.83 for l2, which misses by 3.5, 2.17 and 5.83.
  EXPECT_THAT(*r.error_average, FloatNear(11.5f / 3, kTol));
  // Ratings rank 3, 2, 1 and predictions 2, 1, 3; the squared rank differences sum to 6, so 1 - 6
  // * 6 / (3 * 8) = -0.5.
  EXPECT_THAT(*r.rank_correlation, FloatNear(-0.5f, kTol));
  EXPECT_EQ(*r.liked_above_disliked, 0.0f);
}

TEST(TasteReport, NullCases) {
  auto v = [](float a, float b) { return std::optional<Vector>(Vector{a, b}); };
  {
    // One rated link: no neighbour, score 0, no prediction.
    Report r = taste::build_report({link("a", 8, 0, {"x"})}, {v(1, 0)}, {}, {});
    EXPECT_EQ(*r.links[0].score, 0.0f);
    EXPECT_FALSE(r.links[0].predicted.has_value());
    EXPECT_EQ(r.evaluated, 0u);
    // An optional is true when it holds a value, even 0, so this checks that none of the figures
    // exists.
    EXPECT_FALSE(r.error_nearest || r.error_average || r.rank_correlation || r.liked_above_disliked);
    EXPECT_FALSE(r.liked_above_everyday || r.disliked_below_everyday);
    EXPECT_TRUE(r.top_posts.empty() && r.bottom_posts.empty());
  }
  {
    // Two evaluated links: too few for a rank correlation.
    Report r = taste::build_report({link("a", 8, 0, {"x"}), link("b", 3, 0, {"y"})}, {v(1, 0), v(1, 0)}, {}, {});
    EXPECT_EQ(r.evaluated, 2u);
    EXPECT_FALSE(r.rank_correlation.has_value());
    // Each is predicted by the other: 3 for the liked link, 8 for the disliked.
    EXPECT_EQ(*r.liked_above_disliked, 0.0f);
  }
  {
    // Three links, all alike: every prediction is the same, no spread.
    Report r = taste::build_report({link("a", 5, 0, {"x"}), link("b", 5, 0, {"y"}), link("c", 5, 0, {"z"})},
                                   {v(1, 0), v(1, 0), v(1, 0)}, {}, {});
    // A correlation divides by the spread of both rankings, which is zero here.
    EXPECT_EQ(r.evaluated, 3u);
    EXPECT_FALSE(r.rank_correlation.has_value());
  }
  {
    // No rated links: every pool post scores 0 with no because.
    Report r = taste::build_report({}, {}, {{"p", "h", "t"}}, {{1, 0}});
    EXPECT_EQ(r.pool, 1u);
    EXPECT_EQ(r.top_posts[0].score, 0.0f);
    EXPECT_FALSE(r.top_posts[0].because.has_value());
    EXPECT_FALSE(r.liked_above_everyday.has_value());
    EXPECT_TRUE(r.links.empty());
  }
  {
    // A pool post scoring exactly as the liked link (both 0): ties count
    // one half.
    Report r = taste::build_report({link("a", 10, 0, {"x"}), link("b", 5.5f, 0, {"y"})}, {v(1, 0), v(1, 0)},
                                   {{"p", "h", "t"}}, {{0, 1}});
    // b is rated 5.5, whose direction is 0, so a scores 0; the pool vector is at right angles to
    // both links and scores 0 too.
    EXPECT_EQ(*r.liked_above_everyday, 0.5f);
  }
}

TEST(TasteReport, Ranks) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> in, out;
  };
  // Equal values share the mean of their places: the two 1s in the third row take places 1 and 2
  // and get 1.5. NaNs come after the numbers and don't tie with each other, so they keep their
  // order as 2 and 3.
  for (const Case& c : std::vector<Case>{
           {{}, {}},
           {{3, 3, 8}, {1.5f, 1.5f, 3}},
           {{2, 1, 2, 1}, {3.5f, 1.5f, 3.5f, 1.5f}},
           {{5, 4, 3, 2, 1}, {5, 4, 3, 2, 1}},
           {{kNaN, 1, kNaN}, {2, 1, 3}},
       }) {
    EXPECT_EQ(taste::ranks(c.in), c.out);
  }
}

TEST(TasteReport, SummaryLines) {
  Designed d;
  Report r = taste::build_report(d.links, d.vectors, d.pool, d.pool_vectors);
  // The summary cuts a text to 70 characters. The post also sits in bottom_posts as a copy with
  // its own text, so its line there stays as it was.
  r.top_posts[0].text = std::string(80, 'x');
  EXPECT_EQ(taste::summary(r),
            "[taste] 4 rated links (2 liked, 1 disliked): 1 with posts by others, 2 with only your tags/review, "
            "1 without any text\n"
            "[taste] your ratings 1..10: [0, 1, 0, 0, 0, 0, 1, 1, 1, 0]\n"
            "[taste] against 3 everyday posts: liked links score higher 0.50 of the time, disliked links lower "
            "0.00 of the time (0.5 = coin flip)\n"
            "[taste]   top    +0.34 p0 | " + std::string(70, 'x') + "\n"
            "[taste]   top    +0.00 p2 | everyday post two\n"
            "[taste]   top    -0.20 p1 | everyday post one\n"
            "[taste]   bottom -0.20 p1 | everyday post one\n"
            "[taste]   bottom +0.00 p2 | everyday post two\n"
            "[taste]   bottom +0.34 p0 | everyday post zero\n"
            "[taste] rating prediction (3 links): error 4.19 vs 3.83 for always guessing your average; rank "
            "correlation -0.50; liked above disliked 0.00\n");

  // A report on nothing prints n/a for the missing figures and no top or bottom lines.
  Report empty = taste::build_report({}, {}, {}, {});
  EXPECT_EQ(taste::summary(empty),
            "[taste] 0 rated links (0 liked, 0 disliked): 0 with posts by others, 0 with only your tags/review, "
            "0 without any text\n"
            "[taste] your ratings 1..10: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]\n"
            "[taste] against 0 everyday posts: liked links score higher n/a of the time, disliked links lower n/a "
            "of the time (0.5 = coin flip)\n"
            "[taste] rating prediction (0 links): error n/a vs n/a for always guessing your average; rank "
            "correlation n/a; liked above disliked n/a\n");
}

TEST(TasteReport, JsonKeysInOrder) {
  Designed d;
  Json j = taste::to_json(taste::build_report(d.links, d.vectors, d.pool, d.pool_vectors));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("rated_links", "with_posts", "own_text_only", "without_text", "rating_counts", "liked",
                                "disliked", "pool", "liked_above_everyday", "disliked_below_everyday", "top_posts",
                                "bottom_posts", "evaluated", "error_nearest", "error_average", "rank_correlation",
                                "liked_above_disliked", "links"));
  // l3 is last in the misfit order. Missing figures are written as null, so their keys stay in
  // place.
  EXPECT_EQ(j["links"][3].dump(),
            R"({"url":"l3","rating":6.5,"score":null,"predicted":null,"posts":0,"own_text":false,"sample":"","nearest":[]})");
  EXPECT_EQ(j["top_posts"][1].dump(),
            R"({"url":"p2","handle":"","score":0.0,"text":"everyday post two","because":{"url":"l0","rating":9.0,"similarity":-1.0}})");
  EXPECT_EQ(j["rank_correlation"].dump(), "-0.5");
}

class TasteDiagnostics : public test::TasteStore {
 protected:
  // Captures stdout during the call, so printed_ holds the text of the latest run. Stdout can have
  // one capture at a time, so a test must end its own before it calls this.
  Result<Json> run(const taste::ModelSource& src) {
    testing::internal::CaptureStdout();
    auto r = taste::taste_diagnostics(runtime_, state_, src, db());
    printed_ = testing::internal::GetCapturedStdout();
    return r;
  }
  Runtime runtime_;
  TasteState state_;
  std::string printed_;
};

TEST_F(TasteDiagnostics, ReadsTheStoreThenNeedsAModel) {
  bool asked = false;
  auto no_model = [&]() -> Result<taste::EmbedderPtr> {
    asked = true;
    return fail("The model isn't downloaded yet");
  };
  db().close();
  // The store is read before the model is asked for: a closed database answers busy and the source
  // isn't called.
  auto busy = run(no_model);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "database is busy (syncing)");
  EXPECT_FALSE(asked);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(db().reopen(dir_.file("tolvane.db")).ok());
  testing::internal::GetCapturedStdout();
  auto none = run(no_model);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "The model isn't downloaded yet");
}

TEST_F(TasteDiagnostics, ReportsOnTheStoredRatings) {
  auto model = std::make_shared<test::FakeEmbedder>();
  model->set("jazz", {1, 0, 0, 0});
  model->set("swing", {0.8f, 0.6f, 0, 0});
  model->set("noise", {0, 1, 0, 0});
  model->set("a post about some jazz tonight", {1, 0, 0, 0});
  rate({.owner = "Tolvane", .url = "a.example", .enjoyment = 9, .tags = {"jazz"}});
  rate({.owner = "Tolvane", .url = "b.example", .enjoyment = 8, .tags = {"swing"}});
  rate({.owner = "Tolvane", .url = "c.example", .enjoyment = 2, .tags = {"noise"}});
  rate({.owner = "did:plc:x", .url = "d.example", .time = 9, .post = "a post about some jazz tonight",
        .handle = "x.bsky"});
  auto r = run([&]() -> Result<taste::EmbedderPtr> { return taste::EmbedderPtr(model); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["rated_links"], 3);
  EXPECT_EQ((*r)["pool"], 1);
  EXPECT_EQ((*r)["evaluated"], 3);
  EXPECT_EQ((*r)["top_posts"][0]["handle"], "x.bsky");
  EXPECT_EQ((*r)["top_posts"][0]["because"]["url"], "a.example");
  EXPECT_THAT(printed_, testing::StartsWith("[taste] embedded 4 texts in "));
  EXPECT_THAT(printed_, testing::HasSubstr(" s\n[taste] 3 rated links (2 liked, 1 disliked): 0 with posts by others, "
                                           "3 with only your tags/review, 0 without any text\n"));
  // Similarities 1, 0.8 and 0 to the three links give (0.7777778 + 0.3555556) / (0.5 + 1.64) =
  // 0.53.
  EXPECT_THAT(printed_, testing::HasSubstr("[taste]   top    +0.53 d.example | a post about some jazz tonight\n"));
}

// The whole road with the tiny sentence model of the encoder's tests: the
// report is computed and printed, and a post that says exactly what a rated
// link's only text says meets that link at similarity 1.
TEST_F(TasteDiagnostics, TinyModelEndToEnd) {
  const auto fixture = std::filesystem::path(TOLVANE_SOURCE_DIR) / "tests/fixtures/semantic";
  auto model = semantic::Embedder::load(fixture);
  ASSERT_TRUE(model.ok()) << model.error();
  auto source = [&]() -> Result<taste::EmbedderPtr> { return *model; };

  rate({.owner = "Tolvane", .url = "jazz.example", .enjoyment = 9, .tags = {"jazz", "music"}});
  rate({.owner = "Tolvane", .url = "fox.example", .enjoyment = 8, .review = "the quick brown fox"});
  rate({.owner = "Tolvane", .url = "world.example", .enjoyment = 2, .review = "hello world hello world hello world"});
  rate({.owner = "Tolvane", .url = "bare.example", .enjoyment = 5});
  rate({.owner = "did:plc:a", .url = "jazz.example", .time = 3, .post = "this is about jazz music yes"});
  rate({.owner = "did:plc:b", .url = "new.example", .time = 4, .post = "hello world things before after ok",
        .handle = "b.bsky"});
  rate({.owner = "did:plc:c", .url = "other.example", .time = 5, .post = "the brown fox is about things",
        .handle = "c.bsky"});

  auto report = run(source);
  ASSERT_TRUE(report.ok()) << report.error();
  std::cout << printed_;
  EXPECT_EQ((*report)["rated_links"], 4);
  EXPECT_EQ((*report)["with_posts"], 1);
  EXPECT_EQ((*report)["without_text"], 1);
  EXPECT_EQ((*report)["pool"], 2);
  EXPECT_EQ((*report)["evaluated"], 3);
  EXPECT_EQ((*report)["links"].back()["url"], "bare.example");
  for (const auto& post : (*report)["top_posts"]) {
    // Directions lie in -1..1 and the divisor is 0.5 more than the sum of the weights, so a score
    // can't reach either end.
    EXPECT_GT(post["score"].get<double>(), -1.0);
    EXPECT_LT(post["score"].get<double>(), 1.0);
  }
  // Two texts of jazz.example, one each of fox.example and world.example, and two pool posts;
  // bare.example has none.
  EXPECT_THAT(printed_, testing::ContainsRegex("^\\[taste\\] embedded 6 texts in [0-9]+\\.[0-9] s\n"));
  EXPECT_THAT(printed_, testing::HasSubstr("[taste] 4 rated links (2 liked, 1 disliked): 1 with posts by others, "
                                           "2 with only your tags/review, 1 without any text\n"));

  testing::internal::CaptureStdout();
  auto scores = taste::taste_scores(runtime_, state_, source, db(),
                                    {"hello world", "hello world hello world hello world"});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(scores.ok()) << scores.error();
  EXPECT_TRUE((*scores)[0].is_null());  // fewer than five words
  const Json& taste = (*scores)[1];
  ASSERT_TRUE(taste.is_object()) << scores->dump();
  EXPECT_GT(taste["score"].get<double>(), -1.0);
  EXPECT_LT(taste["score"].get<double>(), 1.0);
  // A 2 is as far from the middle 5.5 as jazz.example's 9, so at similarity 1 no link here
  // outweighs it.
  EXPECT_EQ(taste["because"]["url"], "world.example");
  EXPECT_NEAR(taste["because"]["similarity"].get<double>(), 1.0, 1e-5);
}

}  // namespace
}  // namespace tolvane
