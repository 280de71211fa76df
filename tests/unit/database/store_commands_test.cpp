// The store's page commands: the busy answer while the database is closed,
// the preparation some of them do before the store call, and the answers
// they hand to the page.

#include "database/store_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "links/links.hpp"
#include "test_support.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Only the id and the time differ between ratings made here. The id is the owner, a colon and the
// link, and the link may still carry its scheme, because post_rating reduces it.
RatingData local_rating(std::string id, std::int64_t time) {
  RatingData d;
  d.id = std::move(id);
  d.enjoyment = 7;
  d.time = time;
  d.tags = {"tag"};
  return d;
}

class StoreCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::open_db(path_);
    ASSERT_TRUE(opened) << opened.error();
    // The state can only be built from an opened store, so it waits in an optional. If opening
    // fails, the fatal assertion in SetUp keeps googletest from running the test body, and state()
    // is not reached with the optional empty.
    state_.emplace(std::move(opened).value());
  }

  DbState& state() { return *state_; }

  // Everything the commands can change, read through the commands themselves.
  Json snapshot() {
    // Call this only while the store is open. Each answer is unwrapped without a check, and on a
    // closed store these reads answer with an error.
    Json j;
    j["ratings"] = commands::get_all_ratings(state()).value();
    j["subscriptions"] = commands::get_subscriptions(state()).value();
    j["algo"] = commands::get_algo(state()).value();
    j["blacklist"] = commands::get_blacklist(state()).value();
    j["watchlist"] = commands::get_watchlist(state()).value();
    return j;
  }

  // The order of these members matters: path_ is computed from dir_, so dir_ must be declared
  // first, and state_ comes last so that it is destroyed before the directory object.
  test::TempDir dir_;
  std::string path_ = dir_.file("tolvane.db");
  std::optional<DbState> state_;
};

TEST_F(StoreCommandsTest, EveryCommandAnswersBusyWhileClosedAndChangesNothing) {
  // The kept rating, subscription and watchlist give the calls below something to delete or
  // overwrite, so a write that got through would show in the second snapshot.
  ASSERT_TRUE(commands::post_rating(state(), local_rating("Tolvane:example.com/kept", 1)));
  ASSERT_TRUE(commands::subscribe_to_did(state(), "did:plc:kept", "Kept"));
  ASSERT_TRUE(commands::save_watchlist(state(), "kept", nullptr));
  const Json before = snapshot();

  state().close();
  bool embedded = false;
  const auto on_saved = [&](const std::string&) { embedded = true; };
  // Wrapping each call in a lambda gives commands with different parameters one type, so a single
  // loop can check them all. The name is there for the failure message.
  const std::vector<std::pair<const char*, std::function<Result<Json>()>>> calls = {
      {"post_rating", [&] { return commands::post_rating(state(), local_rating("Tolvane:example.com/new", 2)); }},
      {"get_all_ratings", [&] { return commands::get_all_ratings(state()); }},
      {"get_all_posts", [&] { return commands::get_all_posts(state(), std::nullopt); }},
      {"subscribe_to_did", [&] { return commands::subscribe_to_did(state(), "did:plc:new", "New"); }},
      {"unsubscribe_did", [&] { return commands::unsubscribe_did(state(), "did:plc:kept"); }},
      {"get_subscriptions", [&] { return commands::get_subscriptions(state()); }},
      {"get_posts_by_did", [&] { return commands::get_posts_by_did(state(), "Tolvane"); }},
      {"get_next_hop", [&] { return commands::get_next_hop(state(), "example.com/kept"); }},
      {"get_posts_by_url", [&] { return commands::get_posts_by_url(state(), "example.com/kept"); }},
      {"get_chronological_ratings",
       [&] { return commands::get_chronological_ratings(state(), "Tolvane:example.com/kept", 3, 3); }},
      {"search_reviews", [&] { return commands::search_reviews(state(), ""); }},
      {"delete_rating", [&] { return commands::delete_rating(state(), "Tolvane:example.com/kept"); }},
      {"get_algo", [&] { return commands::get_algo(state()); }},
      {"save_algo", [&] { return commands::save_algo(state(), "new"); }},
      {"get_blacklist", [&] { return commands::get_blacklist(state()); }},
      {"save_blacklist", [&] { return commands::save_blacklist(state(), "new"); }},
      {"get_watchlist", [&] { return commands::get_watchlist(state()); }},
      {"save_watchlist", [&] { return commands::save_watchlist(state(), "new", on_saved); }},
  };
  // The fixed number catches a row lost from the table. A new command needs both a row and a
  // higher number here.
  ASSERT_EQ(calls.size(), 18u);
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    auto answer = call();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "database is busy (syncing)");
  }
  // A refused save must not start the callback, or embeddings would be made from a text that was
  // never stored.
  EXPECT_FALSE(embedded);

  // The comparison has to wait for the reopening, since the snapshot itself reads through the
  // commands.
  ASSERT_TRUE(state().reopen(path_));
  EXPECT_EQ(snapshot().dump(), before.dump());
}

TEST_F(StoreCommandsTest, PostRatingSavesUnderTheCanonicalLinkKeepingTheOwner) {
  const std::string with_scheme = "https://www.Example.com/page/";
  // The canonical form is computed, not written out, so this test follows whatever rules
  // minimize_link has. The check below makes sure that the input really changes; otherwise the
  // test would prove nothing.
  const std::string canonical = firehose::minimize_link(with_scheme);
  ASSERT_NE(canonical, with_scheme);

  auto saved = commands::post_rating(state(), local_rating("Tolvane:" + with_scheme, 1));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->dump(), R"("Captured rating for Tolvane")");
  // The same link without its scheme is the same rating; a DID owner with
  // its own colons stays whole.
  ASSERT_TRUE(commands::post_rating(state(), local_rating("Tolvane:" + canonical, 2)));
  // The id has colons in the owner and another one in the scheme, so cutting at the first or at
  // the last colon would both go wrong. The owner ends at the third.
  ASSERT_TRUE(commands::post_rating(state(), local_rating("did:plc:Ab:" + with_scheme, 3)));

  // Three saves leave two ids, because the second save hits the first rating again. The DID
  // rating, saved last and with the latest time, comes first.
  EXPECT_EQ(commands::get_all_ratings(state())->dump(),
            Json({"did:plc:Ab:" + canonical, "Tolvane:" + canonical}).dump());
}

TEST_F(StoreCommandsTest, PostRatingLeavesAnUnsplittableIdToTheSave) {
  // The second id looks like a DID, but "example.com/x" is taken up as the third part of the owner
  // and no link remains.
  for (const char* id : {"no-colon-at-all", "did:plc:example.com/x"}) {
    SCOPED_TRACE(id);
    auto answer = commands::post_rating(state(), local_rating(id, 1));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Invalid ID format");
  }
  // The error alone would not show that nothing was written.
  EXPECT_EQ(commands::get_all_ratings(state())->dump(), "[]");
}

TEST_F(StoreCommandsTest, LinkReadsCanonicaliseTheirLinkFirst) {
  // The saving order makes b the next rating after a in the owner's chain, which the hop below
  // relies on.
  ASSERT_TRUE(commands::post_rating(state(), local_rating("Tolvane:example.com/a", 1)));
  ASSERT_TRUE(commands::post_rating(state(), local_rating("Tolvane:example.com/b", 2)));

  for (const char* url : {"example.com/a", "https://www.example.com/a/", "http://example.com/a"}) {
    SCOPED_TRACE(url);
    auto posts = commands::get_posts_by_url(state(), url);
    ASSERT_TRUE(posts) << posts.error();
    ASSERT_EQ(posts->size(), 1u);
    EXPECT_EQ((*posts)[0]["rating_id"], "Tolvane:example.com/a");

    // The answer names the stored link, not the spelling asked for, so all three spellings give
    // the same text. The time 2 is that of b.
    auto hops = commands::get_next_hop(state(), url);
    ASSERT_TRUE(hops) << hops.error();
    EXPECT_EQ(hops->dump(), R"([{"source_did":"Tolvane","source_url":"example.com/a","next_url":"example.com/b",)"
                            R"("next_rating_id":"Tolvane:example.com/b","next_time":2}])");
  }
}

TEST_F(StoreCommandsTest, AnswersOfTheReadsAndWrites) {
  ASSERT_TRUE(commands::post_rating(state(), local_rating("Tolvane:example.com/a", 1)));

  auto window = commands::get_chronological_ratings(state(), "Tolvane:example.com/a", 200, 200);
  ASSERT_TRUE(window);
  EXPECT_EQ((*window)["start"]["rating_id"], "Tolvane:example.com/a");
  EXPECT_EQ((*window)["previous_ratings"], Json::array());

  // An unknown rating is not an error: the command succeeds and answers null, so a caller has to
  // tell null from a window.
  auto missing = commands::get_chronological_ratings(state(), "Tolvane:example.com/none", 0, 0);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->is_null());

  EXPECT_TRUE(commands::subscribe_to_did(state(), "did:plc:b", "Bob")->is_null());
  // Subscribing twice to one DID fails and does not relabel; the list read below must still say
  // "Bob". Removing a DID that was never there succeeds.
  auto relabel = commands::subscribe_to_did(state(), "did:plc:b", "Robert");
  ASSERT_FALSE(relabel);  // the engine's own text, passed through
  EXPECT_FALSE(relabel.error().empty());
  EXPECT_TRUE(commands::unsubscribe_did(state(), "did:plc:nobody")->is_null());
  EXPECT_EQ(commands::get_subscriptions(state())->dump(), R"([{"did":"did:plc:b","label":"Bob"}])");

  EXPECT_EQ(commands::search_reviews(state(), "nothing like it")->dump(), "[]");
  EXPECT_TRUE(commands::delete_rating(state(), "Tolvane:example.com/a")->is_null());
  EXPECT_EQ(commands::get_all_ratings(state())->dump(), "[]");
  EXPECT_EQ(commands::get_all_posts(state(), std::nullopt)->dump(), "[]");
}

TEST_F(StoreCommandsTest, AllPostsWithoutALimitGivesTheNewestFifty) {
  // The times run from 0 to 50, so the newest fifty end at time 1 and only the rating with time 0
  // is left out.
  for (int i = 0; i < 51; ++i) {
    ASSERT_TRUE(commands::post_rating(state(), local_rating("Tolvane:example.com/" + std::to_string(i), i)));
  }
  auto all = commands::get_all_posts(state(), std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 50u);
  EXPECT_EQ(all->back()["time"], 1);
  // A limit of zero means no posts, not "no limit"; only an absent limit gives fifty. Asking for
  // 51 returns 51, so fifty is a default and not a ceiling.
  EXPECT_EQ(commands::get_all_posts(state(), 0u)->dump(), "[]");
  EXPECT_EQ(commands::get_all_posts(state(), 51u)->size(), 51u);
}

TEST_F(StoreCommandsTest, SettingsReadBackByteForByte) {
  const struct {
    std::function<Result<Json>()> read;
    std::function<Result<Json>(const std::string&)> save;
  } settings[] = {
      {[&] { return commands::get_algo(state()); }, [&](auto& t) { return commands::save_algo(state(), t); }},
      {[&] { return commands::get_blacklist(state()); },
       [&](auto& t) { return commands::save_blacklist(state(), t); }},
      {[&] { return commands::get_watchlist(state()); },
       [&](auto& t) { return commands::save_watchlist(state(), t, nullptr); }},
  };
  // Capitals, outer blanks, an empty line, both kinds of quotes and a final newline: trimming,
  // lowercasing or careless quoting in a statement would alter the text.
  const std::string text = "  Mixed Case,\n\n  blanks 'quotes' \"too\"  \n";
  for (const auto& s : settings) {
    // A setting that was never saved reads as an empty text, not null, and saving an empty text
    // leads back to the same answer.
    EXPECT_EQ(s.read()->dump(), R"("")");
    EXPECT_TRUE(s.save(text)->is_null());
    EXPECT_EQ(s.read().value(), text);
    EXPECT_TRUE(s.save("")->is_null());
    EXPECT_EQ(s.read()->dump(), R"("")");
  }
}

// The re-embedding must start after the save, with the saved text, and
// without the connection lock: a reader on another thread gets through
// while the callback runs.
TEST_F(StoreCommandsTest, SaveWatchlistStartsTheReembeddingAfterReleasingTheLock) {
  // The callback writes these locals by reference and the test reads them right after the command
  // returns, so it relies on the callback having finished by then.
  int calls = 0;
  bool lock_was_free = false;
  std::string seen_text, stored_text;
  auto answer = commands::save_watchlist(state(), "rust, zig", [&](const std::string& text) {
    ++calls;
    seen_text = text;
    // std::launch::async forces a real second thread. A deferred task would run only at get(), and
    // wait_for would never report it ready.
    auto reader = std::async(std::launch::async, [&] { return commands::get_watchlist(state()); });
    lock_was_free = reader.wait_for(120s) == std::future_status::ready;  // bounds a failing run only
    stored_text = reader.get().value();  // waits for the lock if it was held
  });
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen_text, "rust, zig");
  EXPECT_TRUE(lock_was_free);
  EXPECT_EQ(stored_text, "rust, zig");
}

}  // namespace
}  // namespace tolvane
