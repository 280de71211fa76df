// The watchlist matcher's state: its settings file, its terms, scoring and
// the background meaning check.

#include <gtest/gtest.h>


#include "database/database.hpp"
#include "fake_embedder.hpp"
#include "model_fixture.hpp"
#include "semantic/state.hpp"
#include "test_app.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace tolvane;
using namespace tolvane::semantic;
using namespace tolvane::semantic::test;

// Settings text is read directly first, then makes a round trip through save_settings and a second
// SemanticState on the same folder. The scoring and background tests replace the model with a
// FakeEmbedder, whose map gives a fixed vector for an exact sentence, so the expected scores can
// be worked out by hand. Order matters there: install_model comes before set_terms, because terms
// are embedded as they are set and are dropped when no model is loaded. A background check also
// needs the enabled setting, and it runs its task only when a score reaches the threshold.
TEST(SemanticSettings, WholeValidFileOrDefaults) {
  struct Case {
    const char* text;
    bool enabled;
    float threshold;
    const char* model_url;
  };
  // The accepted rows show the tolerance: model_url may be missing, an unknown key is ignored, the
  // whole number 1 reads as 1.0 and outer spaces do no harm. A missing threshold, a wrong type, a
  // null, a repeated key, trailing text or invalid UTF-8 discards even the fields that were
  // readable.
  const Case cases[] = {
      {R"({"enabled":true,"threshold":0.3})", true, 0.3f, ""},
      {R"({"enabled":true,"threshold":1,"model_url":"https://x.test/m","extra":[1]})", true, 1.0f, "https://x.test/m"},
      {R"( {"enabled":false,"threshold":0.5,"model_url":"u"} )", false, 0.5f, "u"},
      // Everything below is unreadable as a whole: all defaults.
      {R"({"enabled":true})", false, 0.18f, ""},
      {R"({"enabled":"yes","threshold":0.3})", false, 0.18f, ""},
      {R"({"enabled":true,"threshold":0.3,"model_url":null})", false, 0.18f, ""},
      {R"({"enabled":true,"threshold":0.3,"enabled":true})", false, 0.18f, ""},
      {R"({"enabled":true,"threshold":0.3}{})", false, 0.18f, ""},
      {R"({"enabled":true,"threshold":0.3} x)", false, 0.18f, ""},
      {"{\"enabled\":true,\"threshold\":0.3,\"model_url\":\"\xff\"}", false, 0.18f, ""},
      {"", false, 0.18f, ""},
  };
  for (const Case& c : cases) {
    const Settings s = read_settings(c.text);
    EXPECT_EQ(s.enabled, c.enabled) << c.text;
    EXPECT_EQ(s.threshold, c.threshold) << c.text;
    EXPECT_EQ(s.model_url, c.model_url) << c.text;
  }
}

TEST(SemanticSettings, SavedCompactlyAndWholeIntoANewFolder) {
  tolvane::test::TempDir tmp;
  auto state = SemanticState::create(tmp.path());
  EXPECT_EQ(state->model_dir(), tmp.path() / "models" / "all-MiniLM-L6-v2");
  state->save_settings();
  const fs::path file = state->model_dir() / "semantic.json";
  // The float 0.18 must be written in its short form, not widened to a double with a tail of extra
  // digits. The test makes neither of the two folders above the file itself.
  EXPECT_EQ(slurp(file), R"({"enabled":false,"threshold":0.18,"model_url":""})");
  state->update_settings([](Settings& s) {
    s.enabled = true;
    s.threshold = 0.25f;
    s.model_url = "https://h.test/a \"b\"";
  });
  state->save_settings();
  EXPECT_EQ(slurp(file), R"({"enabled":true,"threshold":0.25,"model_url":"https://h.test/a \"b\""})");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  // The second state starts from the file alone, so this shows that the escaped quotes and the
  // threshold survive the round trip. 0.25 has an exact binary form, which lets the floats be
  // compared with ==.
  auto again = SemanticState::create(tmp.path());
  EXPECT_TRUE(again->settings().enabled);
  EXPECT_EQ(again->settings().threshold, 0.25f);
  EXPECT_EQ(again->settings().model_url, "https://h.test/a \"b\"");
}

TEST(SemanticTerms, ParsingAndLinkStripping) {
  // Commas and newlines both separate terms; a space inside a term stays. Lower-casing covers
  // Greek as well as ASCII, and the blank line yields no term.
  EXPECT_EQ(parse_terms("Jazz, Free Music\n\n  ΣΟΦΙΑ  "), (std::vector<std::string>{"jazz", "free music", "σοφια"}));
  // The carriage return is trimmed like a space. Duplicates are kept, so the term count follows
  // the text as typed.
  EXPECT_EQ(parse_terms("rock\r\nrock,\t"), (std::vector<std::string>{"rock", "rock"}));
  EXPECT_TRUE(parse_terms(" ,\n, \n").empty());
  EXPECT_EQ(strip_links("one https://x.y  two\nthree"), "one two three");
  EXPECT_EQ(strip_links("HTTP://A.B WWW.example.com"), "");
  // The ideographic space U+3000 ends a link just as an ASCII space does, and a single slash after
  // "http:" does not make one.
  EXPECT_EQ(strip_links("  see www.x.org\u3000and http:/not-a-link  "), "see and http:/not-a-link");
}

TEST(SemanticScores, BestFirstTiesInWatchlistOrderLinksNeverEmbedded) {
  tolvane::test::TempDir tmp;
  auto state = SemanticState::create(tmp.path());
  auto scores = state->scores("anything");
  ASSERT_FALSE(scores.ok());
  EXPECT_EQ(scores.error(), "model not loaded");

  // The keys are the sentences built from the lower-cased terms. Against the post (0.6, 0.8, 0)
  // the dot products are jazz 0.6, rock 0.8 and blues 0.6, which gives one clear winner and one
  // tie.
  auto fake = std::make_shared<FakeEmbedder>(std::map<std::string, Vector>{
      {"This is about jazz.", {1, 0, 0}},
      {"This is about rock.", {0, 1, 0}},
      {"This is about blues.", {1, 0, 0}},
      {"a post", {0.6f, 0.8f, 0}},
  });
  state->install_model(fake);
  state->set_terms("Jazz, rock\nBlues");
  EXPECT_EQ(state->term_count(), 3u);
  scores = state->scores("a post https://x.test");
  ASSERT_TRUE(scores.ok()) << scores.error();
  ASSERT_EQ(scores->size(), 3u);
  EXPECT_EQ((*scores)[0].term, "rock");
  EXPECT_FLOAT_EQ((*scores)[0].score, 0.8f);
  EXPECT_EQ((*scores)[1].term, "jazz");  // equal to blues, but first in the watchlist
  EXPECT_EQ((*scores)[2].term, "blues");

  // A post made only of links leaves nothing to embed. That is a success with an empty list,
  // unlike the error for a missing model, and the unchanged call count proves the embedder was not
  // asked.
  const auto calls = fake->seen().size();
  scores = state->scores("https://a.test WWW.b.test");
  ASSERT_TRUE(scores.ok());
  EXPECT_TRUE(scores->empty());
  EXPECT_EQ(fake->seen().size(), calls);

  // A failed embedding keeps the terms in force; without a model the
  // terms go.
  fake->fail_on("This is about funk.");
  state->set_terms("funk");
  EXPECT_EQ(state->term_count(), 3u);
  state->unload();
  state->set_terms("jazz");
  EXPECT_EQ(state->term_count(), 0u);
}

TEST(SemanticCheck, OneCheckInFlightAndTheMatchBlock) {
  tolvane::test::TempDir tmp;
  tolvane::test::TestApp app{bare_app()};
  auto state = SemanticState::create(tmp.path());
  auto fake = std::make_shared<FakeEmbedder>(std::map<std::string, Vector>{
      {"This is about jazz.", {1, 0, 0}}, {"late night sax", {0.5f, 0.866f, 0}}, {"weather", {0, 1, 0}}});
  state->install_model(fake);
  state->set_terms("jazz");
  // The sax post scores 0.5 * 1 + 0.866 * 0 = 0.5 against jazz, the threshold itself, so a score
  // equal to the threshold has to count as a match.
  state->update_settings([](Settings& s) { s.threshold = 0.5f; });

  // Disabled: nothing starts.
  EXPECT_FALSE(state->check_in_background(app.runtime(), "late night sax", {"did:plc:a", "t", Task()}));
  state->update_settings([](Settings& s) { s.enabled = true; });

  std::promise<void> delivered;
  // Must come before the check starts: it keeps the embedder from answering, so the first check is
  // still in flight when the second post arrives.
  fake->hold();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(state->check_in_background(app.runtime(), "late night sax",
                                         {"did:plc:a", "late night sax", Task([&] { delivered.set_value(); })}));
  // Without this wait the second post could arrive before the worker had reached the embedder.
  fake->wait_for_caller();
  // A post arriving meanwhile is skipped, not queued.
  EXPECT_FALSE(state->check_in_background(app.runtime(), "weather", {"did:plc:b", "weather", Task()}));
  fake->release();
  // The task runs on another thread. The time limit turns a lost delivery into a failure instead
  // of a hang.
  ASSERT_EQ(delivered.get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready);
  while (state->checking()) std::this_thread::yield();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "\n\xF0\x9F\x8E\xAF SEMANTIC MATCH: [jazz] 0.50 | FROM: did:plc:a\n\xF0\x9F\x93\x9D BODY: \"late night sax\"\n");
  // The skipped weather post never reached the embedder, not even after the release.
  EXPECT_EQ(fake->seen().back(), "late night sax");

  // Below the threshold: no block, no delivery, and the flag is free again.
  bool weather_delivered = false;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(state->check_in_background(app.runtime(), "weather",
                                         {"did:plc:b", "weather", Task([&] { weather_delivered = true; })}));
  while (fake->seen().back() != "weather" || state->checking()) std::this_thread::yield();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(weather_delivered);
}

TEST(SemanticWatchlist, AClosedDatabaseIsNotAnEmptyWatchlist) {
  tolvane::test::TestApp app{bare_app()};
  // nullopt says that the list could not be read; an empty list would say that the user has no
  // terms.
  EXPECT_EQ(read_watchlist(app), std::nullopt);  // no database at all
  app.manage(std::make_shared<DbState>());      // closed, as during a swap
  EXPECT_EQ(read_watchlist(app), std::nullopt);
}
