// The command dispatcher: the command table, unknown names, the state and
// argument errors with their exact texts, and the store's commands run
// through it against a real database.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "database/database.hpp"
#include "firehose/control.hpp"
#include "lib/dispatcher.hpp"
#include "semantic/state.hpp"
#include "share/share.hpp"
#include "test_app.hpp"
#include "test_support.hpp"

namespace {

using namespace tolvane;
using nlohmann::json;

struct Answer {
  bool ok = false;
  Json value;
  std::thread::id thread;
};

// Sends one command and waits for its answer; nullopt when the dispatcher
// declined the name.
std::optional<Answer> call(const AppHandle& app, std::string name, json args = json::object()) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  Invocation inv;
  inv.name = std::move(name);
  inv.args = std::move(args);
  inv.responder = std::make_shared<Responder>([promise](bool ok, std::string text) {
    promise->set_value(Answer{ok, Json::parse(text), std::this_thread::get_id()});
  });
  if (!handle_invoke(app, inv)) {
    // Declined: the invocation is left as it was, unanswered.
    EXPECT_TRUE(inv.responder);
    EXPECT_FALSE(inv.responder->answered());
    inv.responder.reset();  // the responder's own last word, not the dispatcher's
    return std::nullopt;
  }
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

AppHandle bare_app() { return AppHandle::create({"Tolvane", "0.1.0", "io.tolvane"}, {"io.tolvane"}, {2}); }

// An application whose database is closed: the commands get past their
// arguments and then answer the busy text.
AppHandle closed_db_app() {
  auto app = bare_app();
  app.manage(std::make_shared<DbState>());
  app.manage(std::make_shared<SharedLink>());
  return app;
}

TEST(CommandTable, TheStoresCommandsAndTheSharedLink) {
  std::set<std::string> names;
  for (const auto& c : command_table()) {
    names.insert(std::string(c.name));
    const bool on_main = c.name == "take_shared_link" || c.name == "semantic_status" || c.name == "semantic_disable" ||
                         c.name == "semantic_delete_model" || c.name == "semantic_set_model_url" ||
                         c.name == "semantic_set_threshold";
    EXPECT_EQ(c.runs, on_main ? Runs::Main : Runs::Task) << c.name;
  }
  EXPECT_EQ(names, (std::set<std::string>{"post_rating", "get_all_ratings", "get_all_posts", "subscribe_to_did",
                                          "unsubscribe_did", "get_subscriptions", "get_posts_by_did", "get_next_hop",
                                          "get_posts_by_url", "get_chronological_ratings", "search_reviews",
                                          "delete_rating", "get_watchlist", "save_watchlist", "get_blacklist",
                                          "save_blacklist", "get_algo", "save_algo", "take_shared_link",
                                          "start_firehose", "stop_firehose", "firehose_status",
                                          "semantic_status", "semantic_enable", "semantic_disable",
                                          "semantic_delete_model", "semantic_set_model_url", "semantic_set_threshold",
                                          "semantic_test"}));
  EXPECT_EQ(command_table().size(), names.size());
}

TEST(Dispatcher, UnknownNamesAreDeclined) {
  test::TestApp app{closed_db_app()};
  for (const std::string& name : std::vector<std::string>{"", "get_algo ", " get_algo", "Get_algo", "GET_ALGO", "get_alg", "get_algos",
                           "plugin:event|listen", "get_atp_session_x", std::string(300, 'a')}) {
    EXPECT_FALSE(call(app, name).has_value()) << name;
  }
}

TEST(Dispatcher, EveryStoreCommandAnswersBusyWhileTheDatabaseIsClosed) {
  test::TestApp app{closed_db_app()};
  const std::vector<std::pair<std::string, json>> calls = {
      {"post_rating", {{"data", {{"id", "Tolvane:example.com"}, {"enjoyment", 5}, {"time", 1}, {"tags", json::array()}}}}},
      {"get_all_ratings", json::object()},
      {"get_all_posts", json::object()},
      {"subscribe_to_did", {{"did", "did:plc:a"}, {"label", "A"}}},
      {"unsubscribe_did", {{"did", "did:plc:a"}, {"label", "ignored"}}},
      {"get_subscriptions", json::object()},
      {"get_posts_by_did", {{"did", "Tolvane"}}},
      {"get_next_hop", {{"url", "example.com"}}},
      {"get_posts_by_url", {{"url", "example.com"}}},
      {"get_chronological_ratings", {{"ratingId", "x"}, {"maxEarlier", 0}, {"maxLater", 255}}},
      {"search_reviews", {{"query", "q"}}},
      {"delete_rating", {{"ratingId", "x"}}},
      {"get_watchlist", json::object()},
      {"save_watchlist", {{"words", "a, b"}}},
      {"get_blacklist", json::object()},
      {"save_blacklist", {{"words", "x"}}},
      {"get_algo", json::object()},
      {"save_algo", {{"code", "return posts;"}}},
  };
  for (const auto& [name, args] : calls) {
    auto a = call(app, name, args);
    ASSERT_TRUE(a) << name;
    EXPECT_FALSE(a->ok) << name;
    EXPECT_EQ(a->value, Json("database is busy (syncing)")) << name;
    EXPECT_NE(a->thread, std::this_thread::get_id()) << name << " runs as a task";
  }
}

TEST(Dispatcher, ArgumentErrorsInOrderWithTheirTexts) {
  test::TestApp app{closed_db_app()};
  auto invalid = [](std::string key, std::string cmd, std::string reason) {
    return Json("invalid args `" + key + "` for command `" + cmd + "`: " + reason);
  };
  auto missing = [&](std::string key, std::string cmd) {
    return invalid(key, cmd, "command " + cmd + " missing required key " + key);
  };
  struct Case {
    std::string name;
    json args;
    Json error;
  };
  const std::vector<Case> cases = {
      {"get_posts_by_did", json::object(), missing("did", "get_posts_by_did")},
      {"get_posts_by_did", {{"did", nullptr}}, invalid("did", "get_posts_by_did", "invalid type: null, expected a string")},
      {"get_chronological_ratings", {{"ratingId", "x"}, {"maxEarlier", 300}, {"maxLater", 1}},
       invalid("maxEarlier", "get_chronological_ratings", "invalid value: integer `300`, expected u8")},
      {"get_chronological_ratings", {{"ratingId", "x"}, {"maxEarlier", 1}},
       missing("maxLater", "get_chronological_ratings")},
      // The first argument that cannot be taken decides.
      {"get_chronological_ratings", {{"maxEarlier", 300}}, missing("ratingId", "get_chronological_ratings")},
      {"get_all_posts", {{"limit", -1}}, invalid("limit", "get_all_posts", "invalid value: integer `-1`, expected u32")},
      {"get_all_posts", {{"limit", 2.5}}, invalid("limit", "get_all_posts", "invalid type: floating point `2.5`, expected u32")},
      {"get_all_posts", {{"limit", 4294967296}}, invalid("limit", "get_all_posts", "invalid value: integer `4294967296`, expected u32")},
      {"subscribe_to_did", {{"did", "did:plc:a"}}, missing("label", "subscribe_to_did")},
      {"save_algo", {{"code", 5}}, invalid("code", "save_algo", "invalid type: integer `5`, expected a string")},
      {"post_rating", json::object(), missing("data", "post_rating")},
      {"post_rating", {{"data", {{"id", "Tolvane:x"}}}}, invalid("data", "post_rating", "missing field `enjoyment`")},
      {"post_rating", {{"data", "text"}}, invalid("data", "post_rating", "invalid type: string \"text\", expected struct RatingData")},
  };
  for (const auto& c : cases) {
    auto a = call(app, c.name, c.args);
    ASSERT_TRUE(a) << c.name;
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->value, c.error) << c.name << " " << c.args.dump();
  }
  // Absent and null optional arguments pass on to the body.
  for (json args : {json::object(), json{{"limit", nullptr}}, json{{"limit", 20}}, json{{"limit", 0}}}) {
    EXPECT_EQ(call(app, "get_all_posts", args)->value, Json("database is busy (syncing)")) << args.dump();
  }
}

TEST(Dispatcher, MissingStateObjects) {
  test::TestApp app{bare_app()};
  auto a = call(app, "get_algo");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value, Json("state not managed for field `state` on command `get_algo`. "
                           "You must call `.manage()` before using this command"));
  auto s = call(app, "take_shared_link");
  EXPECT_EQ(s->value, Json("state not managed for field `state` on command `take_shared_link`. "
                           "You must call `.manage()` before using this command"));
  // The state comes first: missing arguments are not even looked at.
  EXPECT_EQ(call(app, "get_posts_by_did")->value,
            Json("state not managed for field `state` on command `get_posts_by_did`. "
                 "You must call `.manage()` before using this command"));
}

TEST(Dispatcher, TakeSharedLinkRunsOnTheCallingThread) {
  test::TestApp app{closed_db_app()};
  auto first = call(app, "take_shared_link");
  EXPECT_TRUE(first->ok);
  EXPECT_EQ(first->value, Json(nullptr));
  EXPECT_EQ(first->thread, std::this_thread::get_id());
  share::store_shared_link(*app.state<SharedLink>(), "https://a.example/");
  share::store_shared_link(*app.state<SharedLink>(), "https://b.example/");
  EXPECT_EQ(call(app, "take_shared_link")->value, Json("https://b.example/"));
  EXPECT_EQ(call(app, "take_shared_link")->value, Json(nullptr));
}

TEST(Dispatcher, ListenerCommandsDriveTheSharedState) {
  test::TestApp app{bare_app()};
  EXPECT_EQ(call(app, "firehose_status")->value,
            Json("state not managed for field `state` on command `firehose_status`. "
                 "You must call `.manage()` before using this command"));
  auto state = std::make_shared<firehose::FirehoseState>();
  app.manage(state);

  // A config that does not read is refused and changes nothing.
  auto refused = call(app, "start_firehose", {{"config", {{"capture_all", nullptr}}}});
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->value, Json("invalid args `config` for command `start_firehose`: invalid type: null, "
                                 "expected a boolean"));
  EXPECT_EQ(call(app, "firehose_status")->value, Json(false));

  auto started = call(app, "start_firehose", {{"config", {{"firehose_url", "ws://127.0.0.1:1/x"}}}});
  EXPECT_TRUE(started->ok);
  EXPECT_EQ(started->value, Json(nullptr));
  EXPECT_EQ(state->firehose_config->copy().firehose_url, "ws://127.0.0.1:1/x");
  EXPECT_EQ(call(app, "firehose_status")->value, Json(true));
  // Null settings only resume.
  EXPECT_TRUE(call(app, "start_firehose", {{"config", nullptr}})->ok);
  EXPECT_EQ(state->firehose_config->copy().firehose_url, "ws://127.0.0.1:1/x");

  EXPECT_EQ(call(app, "stop_firehose")->value, Json(nullptr));
  EXPECT_EQ(call(app, "firehose_status")->value, Json(false));
  EXPECT_TRUE(state->reset_cursor->load());
}

TEST(Dispatcher, StoreCommandsAgainstARealDatabase) {
  test::TempDir tmp;
  auto opened = database::open_db(tmp.file("tolvane.db"));
  ASSERT_TRUE(opened.ok()) << opened.error();
  test::TestApp app{bare_app()};
  app.manage(std::make_shared<DbState>(std::move(*opened)));

  auto saved = call(app, "post_rating",
                    {{"data", {{"id", "Tolvane:https://www.example.com/a?utm_source=x"}, {"enjoyment", 7},
                               {"time", 1700000000}, {"tags", {"News"}}}}});
  ASSERT_TRUE(saved->ok) << saved->value.dump();
  auto posts = call(app, "get_all_posts", {{"limit", 10}});
  ASSERT_TRUE(posts->ok) << posts->value.dump();
  ASSERT_EQ(posts->value.size(), 1u);
  EXPECT_EQ(posts->value[0]["enjoyment"], 7);
  EXPECT_EQ(posts->value[0]["time"], 1700000000);

  EXPECT_TRUE(call(app, "subscribe_to_did", {{"did", "did:plc:a"}, {"label", "A"}})->ok);
  EXPECT_TRUE(call(app, "unsubscribe_did", {{"did", "did:plc:a"}, {"label", "extra key"}})->ok);
  EXPECT_EQ(call(app, "get_subscriptions")->value, Json::array());
  EXPECT_TRUE(call(app, "save_watchlist", {{"words", " Rust,\nC++ "}})->ok);
  EXPECT_EQ(call(app, "get_watchlist")->value, Json(" Rust,\nC++ "));
  auto none = call(app, "get_chronological_ratings", {{"ratingId", "nobody:nothing"}, {"maxEarlier", 0}, {"maxLater", 200}});
  EXPECT_TRUE(none->ok);
  EXPECT_EQ(none->value, Json(nullptr));
}

TEST(Dispatcher, SemanticCommandsAndTheWatchlistReembedding) {
  test::TempDir tmp;
  auto opened = database::open_db(tmp.file("tolvane.db"));
  ASSERT_TRUE(opened.ok()) << opened.error();
  test::TestApp app{bare_app()};
  app.manage(std::make_shared<DbState>(std::move(*opened)));
  auto matcher = semantic::SemanticState::create(tmp.path());
  app.manage(matcher);
  const auto fixture = std::filesystem::path(__FILE__).parent_path() / "../../fixtures/semantic";
  std::filesystem::create_directories(matcher->model_dir());
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"}) {
    std::filesystem::copy_file(fixture / name, matcher->model_dir() / name);
  }

  auto status = call(app, "semantic_status");
  EXPECT_EQ(status->thread, std::this_thread::get_id());
  EXPECT_EQ(status->value["downloaded"], true);
  EXPECT_EQ(status->value["loaded"], false);

  ASSERT_TRUE(call(app, "save_watchlist", {{"words", "Jazz, hello world"}})->ok);
  auto enabled = call(app, "semantic_enable");
  ASSERT_TRUE(enabled->ok) << enabled->value.dump();
  EXPECT_NE(enabled->thread, std::this_thread::get_id());
  EXPECT_EQ(enabled->value["terms"], 2);  // the stored watchlist, embedded

  // Saving the watchlist re-embeds its terms in the background.
  ASSERT_TRUE(call(app, "save_watchlist", {{"words", "jazz"}})->ok);
  for (int i = 0; i < 500 && matcher->term_count() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(matcher->term_count(), 1u);
  auto tested = call(app, "semantic_test", {{"text", "hello"}});
  ASSERT_TRUE(tested->ok) << tested->value.dump();
  ASSERT_EQ(tested->value.size(), 1u);
  EXPECT_EQ(tested->value[0]["term"], "jazz");

  EXPECT_EQ(call(app, "semantic_set_threshold", {{"threshold", 2}})->value, Json(1.0));
  auto missing = call(app, "semantic_set_threshold");
  EXPECT_FALSE(missing->ok);
  auto refused = call(app, "semantic_set_model_url", {{"url", "http://x.test"}});
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->value, Json("The link has to start with https://"));
  EXPECT_EQ(call(app, "semantic_disable")->value["loaded"], false);
  EXPECT_EQ(call(app, "semantic_delete_model")->value["downloaded"], false);
}

}  // namespace
