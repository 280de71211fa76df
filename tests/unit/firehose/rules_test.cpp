// Capture rules: the word match, the watchlist terms, the link of a post,
// the rule order with its side effects, and the cache refresh against a
// real store.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/database.hpp"
#include "database/queries.hpp"
#include "database/ratings.hpp"
#include "firehose/rules.hpp"
#include "test_app.hpp"
#include "test_support.hpp"

namespace {

using namespace tolvane;
using namespace tolvane::firehose;

// The rows fix two rules. A term must begin at a boundary and end at one, where the endings s, es
// and 's may still follow it: "foxes" matches "fox", "foxesy" does not. A star lifts only the
// condition at the end, so "fox*" finds "foxy" but not "firefoxy". A bare star or an empty term
// matches nothing.
TEST(Mentions, WordBoundariesEndingsAndPrefixTerms) {
  struct Case {
    std::string text, term;
    bool expected;
  };
  // A literal is split after a hex escape when the next letter is itself a hex digit: in "\xA9fox"
  // the f would be read as part of the escape. Keep the splits when adding rows.
  const std::vector<Case> cases = {
      {"a fox.", "fox", true},
      {"fox", "fox", true},
      {"foxes", "fox", true},
      {"foxs", "fox", true},
      {"fox's", "fox", true},
      {"fox\xE2\x80\x99s den", "fox", true},  // right single quotation mark
      {"fox\xE2\x80\x99sy", "fox", true},  // the apostrophe alone is a boundary
      {"foxy", "fox", false},
      {"firefox", "fox", false},
      {"firefox fox", "fox", true},  // the second occurrence
      {"foxesy", "fox", false},
      {"foxy", "fox*", true},
      {"firefoxy", "fox*", false},
      {"foxy", "fox *", true},  // blanks before the star go
      {"anything", "*", false},
      {"anything", "", false},
      {"the red fox runs", "red fox", true},
      {"the red foxy", "red fox", false},
      // Letters and numbers beyond ASCII are no boundary; other marks are.
      {"\xC3\xA9" "fox", "fox", false},       // é before
      {"fox\xC3\xA9", "fox", false},          // é after
      {"\xE2\x85\xA0" "fox", "fox", false},   // Ⅰ (a letter number)
      {"\xC2\xBD" "fox", "fox", false},       // ½ (other number)
      {"\xD9\xA3" "fox", "fox", false},       // Arabic-Indic three
      {"\xE2\x80\x94" "fox\xE2\x80\x94", "fox", true},  // em dashes around
      {"caf\xC3\xA9", "caf\xC3\xA9", true},
      {"caf\xC3\xA9s", "caf\xC3\xA9", true},
      {"2fox", "fox", false},
      {"fox2", "fox", false},
  };
  for (const auto& c : cases) {
    // All rows share one EXPECT line, so the trace is what tells which row failed.
    SCOPED_TRACE("text \"" + c.text + "\" term \"" + c.term + "\"");
    EXPECT_EQ(mentions(c.text, c.term), c.expected);
  }
}

TEST(WatchlistTerms, SplitTrimLowerAndDropEmpty) {
  // Owl is followed by two line breaks and blanks, Elk by blanks and a CR LF. None of these may
  // stay on a term or leave an empty one in the list.
  EXPECT_EQ(parse_watchlist_terms("Fox, Owl\n\n  ,Elk  \r\n"), (std::vector<std::string>{"fox", "owl", "elk"}));
  // Lower-casing and trimming go beyond ASCII: the accented capitals change, and the em space (E2
  // 80 83) is trimmed like a blank.
  EXPECT_EQ(parse_watchlist_terms("\xC3\x89T\xC3\x89,\xE2\x80\x83Stra\xC3\x9F" "e\xE2\x80\x83"),
            (std::vector<std::string>{"\xC3\xA9t\xC3\xA9", "stra\xC3\x9F" "e"}));
  EXPECT_TRUE(parse_watchlist_terms("").empty());
  EXPECT_TRUE(parse_watchlist_terms(" ,\n, ").empty());
}

// EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns a
// value. Callers read commit and record straight from the result, so a frame must hold both.
JetstreamMessage post(std::string frame) {
  auto m = read_message(frame);
  EXPECT_TRUE(m.ok()) << m.error() << " in " << frame;
  return m.ok() ? std::move(*m) : JetstreamMessage{};
}

// The arguments are pasted into the JSON as they are. The text must already be escaped for JSON,
// record_extra must be empty or begin with a comma, and time is a bare number in microseconds.
std::string frame(std::string did, std::string text, std::string record_extra, std::string time = "2000000000") {
  return R"({"did":")" + did + R"(","time_us":)" + time + R"(,"commit":{"record":{"text":")" + text + "\"" +
         record_extra + "}}}";
}

const std::string kVideoEmbed = R"(,"embed":{"$type":"app.bsky.embed.external","external":{"uri":"youtu.be/v"}})";
// The www prefix and the si parameter stay in the captured url, but are gone from the minimal form
// that RuleOrder puts into cohort_urls.
const std::string kVideoFacet =
    R"(,"facets":[{"features":[{"$type":"app.bsky.richtext.facet#link","uri":"https://www.youtube.com/watch?v=1&si=x"}]}])";

// The four switches are set by position and are all bool, so the compiler would not notice two of
// them swapped.
FirehoseConfig flags(bool all, bool subscribed, bool rated, bool watchlist) {
  return FirehoseConfig{std::nullopt, all, subscribed, rated, watchlist};
}

TEST(CaptureRules, TheLinkOfAPost) {
  struct Case {
    std::string extra;
    std::optional<std::string> url;
  };
  // In the row with two facets, the mention is passed over although it has a uri, and so is the
  // link feature without one. x.com/b is then the first usable link, ahead of x.com/c.
  const std::vector<Case> cases = {
      // The embed decides alone, even when the facets hold a supported link.
      {R"(,"embed":{"$type":"app.bsky.embed.external","external":{"uri":"https://bsky.app/x"}},)"
       R"("facets":[{"features":[{"$type":"app.bsky.richtext.facet#link","uri":"https://example.com/"}]}])",
       "https://bsky.app/x"},
      {R"(,"embed":{"$type":"app.bsky.embed.external","external":{"uri":"https://example.com/"}})" + kVideoFacet,
       std::nullopt},
      // Another kind of embed, or one without external, leaves it to the facets.
      {R"(,"embed":{"$type":"app.bsky.embed.images"})" + kVideoFacet, "https://www.youtube.com/watch?v=1&si=x"},
      {R"(,"embed":{"$type":"app.bsky.embed.external"})" + kVideoFacet, "https://www.youtube.com/watch?v=1&si=x"},
      // The first link feature over all facets, in order.
      {R"(,"facets":[{"features":[{"$type":"app.bsky.richtext.facet#mention","uri":"https://x.com/a"},)"
       R"({"$type":"app.bsky.richtext.facet#link"}]},)"
       R"({"features":[{"$type":"app.bsky.richtext.facet#link","uri":"x.com/b"},)"
       R"({"$type":"app.bsky.richtext.facet#link","uri":"x.com/c"}]}])",
       "https://x.com/b"},
      {R"(,"facets":[{"features":[{"$type":"app.bsky.richtext.facet#link","uri":""}]}])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto m = post(frame("did:plc:a", "t", c.extra));
    // With capture_all on, the rule depends on the link alone: Rule::None can only mean that no
    // supported link was found. The clock value 0 plays no part, since the frame carries time_us.
    auto d = decide(m, *m.commit->record, flags(true, false, false, false), Caches{}, false, 0);
    if (c.url) {
      // Fatal, because the next line dereferences the task.
      ASSERT_TRUE(d.task);
      EXPECT_EQ(d.task->url, *c.url);
      EXPECT_EQ(d.rule, Rule::All);
    } else {
      EXPECT_EQ(d.rule, Rule::None);
    }
  }
}

TEST(CaptureRules, TheTaskAndItsTime) {
  // The text is escaped twice: the C++ literal yields \" in the JSON, which the reader turns into
  // a plain quote.
  auto m = post(frame("did:plc:a", "Hi \\\"there\\\"", kVideoEmbed, "1700000000999999"));
  auto d = decide(m, *m.commit->record, flags(true, false, false, false), Caches{}, false, 0);
  // Microseconds are cut to seconds, not rounded: 1700000000999999 gives 1700000000, where
  // rounding would give 1700000001.
  EXPECT_EQ(*d.task, (CaptureTask{"did:plc:a", "https://youtu.be/v", "Hi \"there\"", 1700000000}));
  // Without time_us the clock stands in.
  auto untimed = post(R"({"did":"d","commit":{"record":{"text":"x")" + kVideoEmbed + "}}}");
  // The clock argument is in microseconds too and is cut the same way, dropping the half second.
  auto u = decide(untimed, *untimed.commit->record, flags(true, false, false, false), Caches{}, false,
                  1'800'000'000'500'000);
  EXPECT_EQ(u.task->time, 1'800'000'000);
}

TEST(CaptureRules, RuleOrder) {
  Caches caches;
  caches.subscribed = {"did:plc:sub"};
  // The order matters: for "A FOX and an Owl" the reported term is owl, the first in this list,
  // although fox comes first in the text.
  caches.watchlist_terms = {"owl", "fox"};
  caches.people = {"did:plc:peer"};
  caches.cohort_urls = {"youtube.com/watch?v=1"};  // the facet's link in its minimal form
  struct Case {
    std::string did, text, extra;
    FirehoseConfig config;
    bool meaning;
    Rule rule;
    std::string term;
  };
  // The first three rows keep the author and switch off the winning rule each time, so the next in
  // line must show. Rated is reached by two ways, the author being in people or the link being in
  // cohort_urls. Meaning comes last and needs the watchlist flag: with that off, the row gives
  // None even though meaning is true.
  const std::vector<Case> cases = {
      {"did:plc:sub", "fox", kVideoEmbed, flags(true, true, true, true), true, Rule::All, ""},
      {"did:plc:sub", "fox", kVideoEmbed, flags(false, true, true, true), true, Rule::Subscribed, ""},
      {"did:plc:sub", "A FOX and an Owl", kVideoEmbed, flags(false, false, true, true), true, Rule::Watchlist, "owl"},
      {"did:plc:peer", "fox", kVideoEmbed, flags(false, false, true, false), true, Rule::Rated, ""},
      {"did:plc:other", "nothing", kVideoFacet, flags(false, false, true, true), true, Rule::Rated, ""},
      {"did:plc:other", "nothing", kVideoEmbed, flags(false, false, true, true), true, Rule::Meaning, ""},
      {"did:plc:other", "nothing", kVideoEmbed, flags(false, false, true, true), false, Rule::None, ""},
      {"did:plc:other", "nothing", kVideoEmbed, flags(false, true, true, false), true, Rule::None, ""},
      {"did:plc:sub", "fox", kVideoEmbed, flags(false, false, false, false), true, Rule::None, ""},
      // No supported link: no rule at all.
      {"did:plc:sub", "fox", "", flags(true, true, true, true), true, Rule::None, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.did + " " + c.text + " " + debug_form(c.config) + (c.meaning ? " meaning" : ""));
    auto m = post(frame(c.did, c.text, c.extra));
    auto d = decide(m, *m.commit->record, c.config, caches, c.meaning, 0);
    EXPECT_EQ(d.rule, c.rule);
    // The term is filled for the watchlist rule only, and empty for every other outcome.
    EXPECT_EQ(d.term, c.term);
  }
}

// What apply_rules does: the queue receives captures, the match block is
// printed for the word rule only, the meaning match is called only when it
// is the rule left.
TEST(CaptureRules, SideEffects) {
  auto queue = std::make_shared<CaptureQueue>(4);
  CaptureSender sender(queue);
  Caches caches;
  caches.watchlist_terms = {"fox"};
  std::vector<std::string> handed;
  // The pending capture brings its own sender, so the check can queue it itself. The handed list
  // records whether the check was called, and with which text.
  MeaningCheck meaning = [&](const std::string& text, PendingCapture pending) {
    handed.push_back(text);
    send_capture(std::move(pending));  // as a match would
    return true;
  };

  auto m = post(frame("did:plc:a", "The Fox", kVideoEmbed));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(apply_rules(m, *m.commit->record, flags(false, false, false, true), caches, &meaning, sender));
  // The block shows the embed as received, "youtu.be/v", while the queued capture below has the
  // link with its scheme.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n\xF0\x9F\x8E\xAF MATCH: [fox] | FROM: did:plc:a\n\xF0\x9F\x93\x9D BODY: \"The Fox\"\n"
            "\xF0\x9F\x93\xA6 EMBED: Some(Embed { kind: \"app.bsky.embed.external\", external: Some(External { uri: "
            "\"youtu.be/v\" }) })\n\xF0\x9F\x94\x97 FACETS: None\n");
  // Receiving also takes the capture out, so the size checked at the end counts only those of the
  // second post.
  EXPECT_EQ(queue->try_recv()->url, "https://youtu.be/v");
  EXPECT_TRUE(handed.empty());

  // This text holds no watchlist term, so under the watchlist flag only the meaning match is left.
  auto other = post(frame("did:plc:b", "An Owl", kVideoEmbed));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(apply_rules(other, *other.commit->record, flags(true, false, false, false), caches, &meaning, sender));
  // True although nothing is captured: the result tells whether the queue still takes captures,
  // not whether a rule matched.
  EXPECT_TRUE(apply_rules(other, *other.commit->record, flags(false, false, false, false), caches, &meaning, sender));
  EXPECT_TRUE(handed.empty());  // all flags off: no meaning check
  EXPECT_TRUE(apply_rules(other, *other.commit->record, flags(false, false, false, true), caches, &meaning, sender));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no block outside the word rule
  EXPECT_EQ(handed, std::vector<std::string>{"An Owl"});  // as received, not lower-cased
  EXPECT_EQ(queue->size(), 2u);                          // capture_all's, then the meaning match's

  // A closed queue is reported.
  queue->close();
  // A capture must be attempted for the closed queue to show, hence capture_all. It decides before
  // any meaning match, so no check is needed.
  EXPECT_FALSE(apply_rules(other, *other.commit->record, flags(true, false, false, false), caches, nullptr, sender));
}

class RefreshTest : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::open_db(tmp_.file("tolvane.db"));
    ASSERT_TRUE(opened.ok()) << opened.error();
    // The app and the test share one DbState, so what a test writes, or its closing of the store,
    // is what refresh_if_stale meets.
    db_ = std::make_shared<DbState>(std::move(*opened));
    app_.manage(db_);
  }
  template <class F>
  void with_conn(F&& f) {
    // An ASSERT inside f leaves only f. The failure is recorded, but the test itself goes on.
    ASSERT_TRUE(db_->with_conn([&](GraphConnection& c) {
      f(c);
      return true;
    }));
  }
  // The id joins the rater and the minimal link with a colon. The rater may hold colons too, as in
  // "did:plc:peer1:youtube.com/watch?v=local".
  void rate(GraphConnection& c, const std::string& id, std::int64_t enjoyment) {
    RatingData r;
    r.id = id;
    r.enjoyment = enjoyment;
    r.time = 1;
    ASSERT_TRUE(database::save_rating(c, r).ok());
  }

  // Members are destroyed in reverse order, so the directory must be declared before the app and
  // the store whose file lies in it.
  test::TempDir tmp_;
  test::TestApp app_{AppHandle::create({"Tolvane", "0.1.0", "io.tolvane"}, {}, {2})};
  std::shared_ptr<DbState> db_;
};

TEST_F(RefreshTest, ReadsTheListsAndTheOwnIdentifiers) {
  with_conn([&](GraphConnection& c) {
    ASSERT_TRUE(database::add_subscription(c, "did:plc:s1", "one").ok());
    ASSERT_TRUE(database::save_config(c, "watchlist", "Fox, Owl\n\n ,Elk ").ok());
    // Two pairs share a link: the local owner with peer1, and did:plc:me with peer2. The peers'
    // low enjoyment, 3 and 1, does not keep them out of people: having rated the same link is
    // enough.
    rate(c, "Tolvane:youtube.com/watch?v=local", 7);
    rate(c, "did:plc:peer1:youtube.com/watch?v=local", 3);
    rate(c, "did:plc:me:youtube.com/watch?v=mine", 9);
    rate(c, "did:plc:peer2:youtube.com/watch?v=mine", 1);
  });
  Caches caches;
  testing::internal::CaptureStdout();
  // The first call reads the store whatever the maximum age, since nothing has been read yet.
  caches.refresh_if_stale(app_, std::chrono::hours(1));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "--- Firehose Cache Updated ---\n");
  EXPECT_EQ(caches.subscribed, std::vector<std::string>{"did:plc:s1"});
  EXPECT_EQ(caches.watchlist_terms, (std::vector<std::string>{"fox", "owl", "elk"}));
  // Without an account, only the local owner's ratings count.
  EXPECT_EQ(caches.people, std::vector<std::string>{"did:plc:peer1"});
  EXPECT_EQ(caches.cohort_urls, std::vector<std::string>{"youtube.com/watch?v=local"});

  // Fresh lists are not read again; once stale they are, with the account.
  with_conn([&](GraphConnection& c) { ASSERT_TRUE(database::save_config(c, "atp_did", "did:plc:me").ok()); });
  testing::internal::CaptureStdout();
  caches.refresh_if_stale(app_, std::chrono::hours(1));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();
  // A maximum age of zero makes the lists stale at once, without the test having to sleep.
  caches.refresh_if_stale(app_, std::chrono::seconds(0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "--- Firehose Cache Updated ---\n");
  // With two entries each, the order in which the store returns them is left open. The lambda
  // sorts a copy.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // The account adds to the local owner instead of replacing it: peer1 stays through the local
  // rating, peer2 comes in through the account's. The account itself is not among the people.
  EXPECT_EQ(sorted(caches.people), (std::vector<std::string>{"did:plc:peer1", "did:plc:peer2"}));
  EXPECT_EQ(sorted(caches.cohort_urls),
            (std::vector<std::string>{"youtube.com/watch?v=local", "youtube.com/watch?v=mine"}));
}

TEST_F(RefreshTest, AClosedDatabaseKeepsTheListsAndWaitsItsTurn) {
  Caches caches;
  caches.subscribed = {"did:plc:kept"};
  db_->close();
  testing::internal::CaptureStderr();
  caches.refresh_if_stale(app_, std::chrono::hours(1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[firehose] database busy (syncing), skipped cache refresh this cycle\n");
  EXPECT_EQ(caches.subscribed, std::vector<std::string>{"did:plc:kept"});
  // A failed attempt sets the time as well. Without that, every later call would try the closed
  // store and print the line again.
  ASSERT_TRUE(caches.last_refresh);
  testing::internal::CaptureStderr();
  caches.refresh_if_stale(app_, std::chrono::hours(1));
  // The store is still closed, so silence here means that no second attempt was made.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
