// The command dispatcher: the command table, unknown names, the state and
// argument errors with their exact texts, and the store's commands run
// through it against a real database.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "database/database.hpp"
#include "atp/login.hpp"
#include "firehose/control.hpp"
#include "lib/dispatcher.hpp"
#include "semantic/state.hpp"
#include "share/share.hpp"
#include "storage/vexa_keys.hpp"
#include "taste/cache.hpp"
#include "test_app.hpp"
#include "test_support.hpp"

namespace {

using namespace tolvane;
using nlohmann::json;

// Commands are sent by name with JSON arguments through handle_invoke, and the tests compare the
// parsed reply, its success flag and the thread that delivered it. call() gives the invocation a
// responder that fulfils a promise and then blocks on the future, so commands run on the main
// thread and commands run as tasks read alike in a test. How far a command gets depends on the
// state objects registered on the app: an absent one gives the state error, a closed database lets
// arguments be checked before the busy text, and an open one lets the work be done.
struct Answer {
  bool ok = false;
  Json value;
  // Taken inside the responder's callback, so it is the thread that answered. Equal to the test's
  // own id means the command ran in place; different means it ran as a task.
  std::thread::id thread;
};

// Sends one command and waits for its answer; nullopt when the dispatcher
// declined the name.
std::optional<Answer> call(const AppHandle& app, std::string name, json args = json::object()) {
  // A std::promise can be moved but not copied, so it sits behind a shared_ptr that the callback
  // captures by value. That also keeps it alive for an answer arriving from another thread.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  Invocation inv;
  inv.name = std::move(name);
  inv.args = std::move(args);
  // A promise takes one value; a second set_value throws std::future_error, so this callback
  // relies on each invocation being answered once.
  inv.responder = std::make_shared<Responder>([promise](bool ok, std::string text) {
    promise->set_value(Answer{ok, Json::parse(text), std::this_thread::get_id()});
  });
  // After a false return the responder has to be still in inv and unanswered, so whoever sent the
  // command could still reply to it.
  if (!handle_invoke(app, inv)) {
    // Declined: the invocation is left as it was, unanswered.
    EXPECT_TRUE(inv.responder);
    EXPECT_FALSE(inv.responder->answered());
    inv.responder.reset();  // the responder's own last word, not the dispatcher's
    return std::nullopt;
  }
  // A command that runs on the main thread has answered before handle_invoke returns, because this
  // thread is blocked from here on; only tasks make use of the wait. EXPECT is needed since ASSERT
  // cannot be used in a function that returns a value.
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

// Registers no state objects. Each test adds the ones it needs with manage(), and a command whose
// state is absent answers the "state not managed" text.
AppHandle bare_app() { return AppHandle::create({"Tolvane", "0.1.0", "io.tolvane"}, {"io.tolvane"}, {2}); }

// An application whose database is closed: the commands get past their
// arguments and then answer the busy text.
AppHandle closed_db_app() {
  auto app = bare_app();
  // Built without a database, this state stands for the closed one; tests with a real database
  // move the opened one into the constructor instead.
  app.manage(std::make_shared<DbState>());
  app.manage(std::make_shared<SharedLink>());
  return app;
}

// The expected names and threads are written out here, so a new, renamed or moved command has to
// be entered in this test as well as in the table.
TEST(CommandTable, EveryCommandOnceWithWhereItRuns) {
  // The ten commands that answer on the calling main thread; every other
  // runs as a task.
  const std::set<std::string> on_main = {"take_shared_link",       "oauth_take_result",     "semantic_status",
                                         "semantic_disable",       "semantic_delete_model", "semantic_set_model_url",
                                         "semantic_set_threshold", "storage_info",          "set_capture_retention",
                                         "vexa_set_api_key"};
  std::set<std::string> names;
  for (const auto& c : command_table()) {
    names.insert(std::string(c.name));
    // Checks both directions: a listed command must be Main, and one that is not listed must be
    // Task. A new main-thread command therefore fails until it is added to on_main.
    EXPECT_EQ(c.runs, on_main.count(std::string(c.name)) ? Runs::Main : Runs::Task) << c.name;
  }
  // Comparing whole sets catches a name that was dropped as well as one that was added, and the
  // order of the table does not matter.
  EXPECT_EQ(names, (std::set<std::string>{
                       // the store
                       "get_all_ratings", "post_rating", "delete_rating", "get_chronological_ratings",
                       "search_reviews", "get_next_hop", "get_all_posts", "get_posts_by_did", "get_posts_by_url",
                       "subscribe_to_did", "unsubscribe_did", "get_subscriptions", "get_algo", "save_algo",
                       "get_blacklist", "save_blacklist", "get_watchlist", "save_watchlist",
                       // the shell
                       "take_shared_link",
                       // the account
                       "get_atp_session", "atp_login", "atp_logout", "oauth_start", "oauth_take_result",
                       "atp_post_rating", "atp_delete_atmosphere_rating", "atp_sync_ratings",
                       // the listener
                       "start_firehose", "stop_firehose", "firehose_status",
                       // meaning and taste
                       "semantic_status", "semantic_enable", "semantic_disable", "semantic_delete_model",
                       "semantic_set_model_url", "semantic_set_threshold", "semantic_test", "taste_scores",
                       "taste_diagnostics",
                       // files and sync
                       "get_db_path", "storage_info", "storage_cleanup", "set_capture_retention", "vexa_set_api_key",
                       "vexa_get_status", "vexa_unlock", "vexa_prepare_push", "vexa_push", "vexa_pull",
                       "vexa_disconnect"}));
  // A set swallows repeats, so this is what finds a name entered twice: 50 distinct names with one
  // repeated would give 51 rows against 50 names.
  EXPECT_EQ(command_table().size(), names.size());
  EXPECT_EQ(names.size(), 50u);
}

TEST(Dispatcher, UnknownNamesAreDeclined) {
  test::TestApp app{closed_db_app()};
  // Names have to match exactly. The list covers the empty name, a space on either side, changed
  // case, one letter short (get_alg), one letter long (get_algos), an added suffix and a name of
  // 300 characters.
  for (const std::string& name : std::vector<std::string>{"", "get_algo ", " get_algo", "Get_algo", "GET_ALGO", "get_alg", "get_algos",
                           "plugin:event|listen", "get_atp_session_x", std::string(300, 'a')}) {
    EXPECT_FALSE(call(app, name).has_value()) << name;
  }
}

TEST(Dispatcher, EveryStoreCommandAnswersBusyWhileTheDatabaseIsClosed) {
  test::TestApp app{closed_db_app()};
  // Every call carries arguments that are accepted, since an argument error would otherwise come
  // before the busy text. The values also touch some limits: maxLater is 255, the largest u8, and
  // unsubscribe_did gets a label it does not need.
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
    // ASSERT stops the test here if the name was declined, because the next lines dereference the
    // optional.
    ASSERT_TRUE(a) << name;
    EXPECT_FALSE(a->ok) << name;
    EXPECT_EQ(a->value, Json("database is busy (syncing)")) << name;
    EXPECT_NE(a->thread, std::this_thread::get_id()) << name << " runs as a task";
  }
}

// The closed database makes acceptance visible too: arguments that pass give the busy text, while
// a refused one gives a text that names its key.
TEST(Dispatcher, ArgumentErrorsInOrderWithTheirTexts) {
  test::TestApp app{closed_db_app()};
  auto invalid = [](std::string key, std::string cmd, std::string reason) {
    return Json("invalid args `" + key + "` for command `" + cmd + "`: " + reason);
  };
  // Wraps the missing-key reason in the general text, so both the key and the command appear
  // twice: "invalid args `did` for command `get_posts_by_did`: command get_posts_by_did missing
  // required key did".
  auto missing = [&](std::string key, std::string cmd) {
    return invalid(key, cmd, "command " + cmd + " missing required key " + key);
  };
  struct Case {
    std::string name;
    json args;
    Json error;
  };
  // The reason tells two failures apart: a wrong kind of value is an "invalid type" (null, 2.5, a
  // string), while an integer out of range is an "invalid value". The limits are just crossed for
  // u32, by -1 below and by 4294967296, one more than its maximum, above; 300 is past the 255 of
  // u8. For post_rating the key stays `data` even when the fault is a field inside it, such as
  // enjoyment.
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

// The app has no state at all, so the commands are stopped at their first lookup.
TEST(Dispatcher, MissingStateObjects) {
  test::TestApp app{bare_app()};
  auto a = call(app, "get_algo");
  ASSERT_TRUE(a);
  // The text names the field the command wanted as well as the command, so the field name is part
  // of what is being checked.
  EXPECT_EQ(a->value, Json("state not managed for field `state` on command `get_algo`. "
                           "You must call `.manage()` before using this command"));
  // A command that runs on the main thread reports absent state with the same wording as a task.
  auto s = call(app, "take_shared_link");
  EXPECT_EQ(s->value, Json("state not managed for field `state` on command `take_shared_link`. "
                           "You must call `.manage()` before using this command"));
  // The state comes first: missing arguments are not even looked at.
  EXPECT_EQ(call(app, "get_posts_by_did")->value,
            Json("state not managed for field `state` on command `get_posts_by_did`. "
                 "You must call `.manage()` before using this command"));
}

TEST(Dispatcher, AccountCommandsTakeBothStatesThenTheirArguments) {
  // Declared first, so it is destroyed last, after the app that holds the OAuth object created in
  // this directory.
  test::TempDir dir;
  // A separate app, kept without OAuthState for the last check, since the other one gets that
  // state registered below.
  auto with_db_only = closed_db_app();
  test::TestApp app{closed_db_app()};
  // The three callbacks are stubs: the first succeeds with no value, and the other two report
  // success without doing anything.
  auto oauth = oauth::OAuth::create(dir.path() / "oauth", oauth::ClientConfig::defaults(),
                                    {[]() -> Result<std::optional<std::string>> { return std::optional<std::string>(); },
                                     [](const std::string&) -> Status { return {}; }, []() -> Status { return {}; }});
  ASSERT_TRUE(oauth.ok());
  app.manage(std::make_shared<OAuthState>(*oauth));

  // Past their state and arguments, the database's closed state answers
  // (nothing here reaches a network).
  const std::vector<std::pair<std::string, json>> busy = {
      {"get_atp_session", json::object()},
      {"atp_logout", json::object()},
      {"atp_post_rating", {{"url", "u"}, {"enjoyment", -3}, {"tags", json::array()}, {"reviewText", nullptr}}},
      {"atp_delete_atmosphere_rating", {{"ratingId", "x"}, {"atUri", "at://did:plc:a/io.tolvane.rating/k"}}},
      {"atp_sync_ratings", json::object()},
  };
  // The busy text also shows what counts as valid: enjoyment is signed, so -3 passes, and
  // reviewText may be null.
  for (const auto& [name, args] : busy) {
    auto a = call(app, name, args);
    ASSERT_TRUE(a) << name;
    EXPECT_EQ(a->value, Json("database is busy (syncing)")) << name;
  }

  auto invalid = [](std::string key, std::string cmd, std::string reason) {
    return Json("invalid args `" + key + "` for command `" + cmd + "`: " + reason);
  };
  EXPECT_EQ(call(app, "atp_login", {{"handle", "a.test"}})->value,
            invalid("password", "atp_login", "command atp_login missing required key password"));
  // A number with a fraction is refused for an integer argument rather than rounded to 7 or 8.
  EXPECT_EQ(call(app, "atp_post_rating", {{"url", "u"}, {"enjoyment", 7.5}, {"tags", json::array()}})->value,
            invalid("enjoyment", "atp_post_rating", "invalid type: floating point `7.5`, expected i64"));
  // isExplicitReview was left out of the accepted call above, so it is optional, but once given it
  // has to be a boolean; the string "no" is not converted.
  EXPECT_EQ(call(app, "atp_post_rating", {{"url", "u"}, {"enjoyment", 1}, {"tags", json::array()}, {"isExplicitReview", "no"}})->value,
            invalid("isExplicitReview", "atp_post_rating", "invalid type: string \"no\", expected a boolean"));
  EXPECT_EQ(call(app, "atp_delete_atmosphere_rating", {{"ratingId", "x"}})->value,
            invalid("atUri", "atp_delete_atmosphere_rating", "command atp_delete_atmosphere_rating missing required key atUri"));

  // Without OAuthState registered, the shell's own error names it.
  test::TestApp no_oauth{std::move(with_db_only)};
  // The database state is present in this app, so the lookup gets past it and stops at the second
  // one, `oauth`.
  EXPECT_EQ(call(no_oauth, "atp_logout")->value,
            Json("state not managed for field `oauth` on command `atp_logout`. "
                 "You must call `.manage()` before using this command"));
}

TEST(Dispatcher, TakeSharedLinkRunsOnTheCallingThread) {
  test::TestApp app{closed_db_app()};
  auto first = call(app, "take_shared_link");
  EXPECT_TRUE(first->ok);
  // With no link stored the command still succeeds, and null means there is nothing to take.
  EXPECT_EQ(first->value, Json(nullptr));
  EXPECT_EQ(first->thread, std::this_thread::get_id());
  // Two links are stored before any is taken. The second replaces the first, so the next take
  // gives b.example and the one after it gives null: there is one slot, not a queue, and taking
  // empties it.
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
  // The test keeps its own pointer to the object it registers, so it can look at the settings and
  // flags that the commands change.
  auto state = std::make_shared<firehose::FirehoseState>();
  app.manage(state);

  // A config that does not read is refused and changes nothing.
  auto refused = call(app, "start_firehose", {{"config", {{"capture_all", nullptr}}}});
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->value, Json("invalid args `config` for command `start_firehose`: invalid type: null, "
                                 "expected a boolean"));
  EXPECT_EQ(call(app, "firehose_status")->value, Json(false));

  // The address is on the loopback interface, so starting the listener contacts no outside host.
  auto started = call(app, "start_firehose", {{"config", {{"firehose_url", "ws://127.0.0.1:1/x"}}}});
  EXPECT_TRUE(started->ok);
  EXPECT_EQ(started->value, Json(nullptr));
  EXPECT_EQ(state->firehose_config->copy().firehose_url, "ws://127.0.0.1:1/x");
  EXPECT_EQ(call(app, "firehose_status")->value, Json(true));
  // Null settings only resume.
  EXPECT_TRUE(call(app, "start_firehose", {{"config", nullptr}})->ok);
  // The address from the earlier start is still there, so a null config did not put defaults in
  // its place.
  EXPECT_EQ(state->firehose_config->copy().firehose_url, "ws://127.0.0.1:1/x");

  EXPECT_EQ(call(app, "stop_firehose")->value, Json(nullptr));
  EXPECT_EQ(call(app, "firehose_status")->value, Json(false));
  // After a stop the shared state carries the request to reset the cursor, besides reporting that
  // it no longer runs.
  EXPECT_TRUE(state->reset_cursor->load());
}

TEST(Dispatcher, StoreCommandsAgainstARealDatabase) {
  // Declared before the app, so the app and the database it holds are destroyed before the
  // directory object.
  test::TempDir tmp;
  auto opened = database::open_db(tmp.file("tolvane.db"));
  ASSERT_TRUE(opened.ok()) << opened.error();
  test::TestApp app{bare_app()};
  // The database is moved into the state, so `opened` must not be used after this line.
  app.manage(std::make_shared<DbState>(std::move(*opened)));

  auto saved = call(app, "post_rating",
                    {{"data", {{"id", "Tolvane:https://www.example.com/a?utm_source=x"}, {"enjoyment", 7},
                               {"time", 1700000000}, {"tags", {"News"}}}}});
  ASSERT_TRUE(saved->ok) << saved->value.dump();
  auto posts = call(app, "get_all_posts", {{"limit", 10}});
  ASSERT_TRUE(posts->ok) << posts->value.dump();
  // The size is asserted before indexing, because posts->value[0] needs an element to be there.
  ASSERT_EQ(posts->value.size(), 1u);
  EXPECT_EQ(posts->value[0]["enjoyment"], 7);
  EXPECT_EQ(posts->value[0]["time"], 1700000000);

  EXPECT_TRUE(call(app, "subscribe_to_did", {{"did", "did:plc:a"}, {"label", "A"}})->ok);
  EXPECT_TRUE(call(app, "unsubscribe_did", {{"did", "did:plc:a"}, {"label", "extra key"}})->ok);
  // Subscribing and then unsubscribing the same did leaves an empty array, not null.
  EXPECT_EQ(call(app, "get_subscriptions")->value, Json::array());
  EXPECT_TRUE(call(app, "save_watchlist", {{"words", " Rust,\nC++ "}})->ok);
  // The words come back character for character, with the outer spaces and the line break kept;
  // splitting into terms does not alter the stored text.
  EXPECT_EQ(call(app, "get_watchlist")->value, Json(" Rust,\nC++ "));
  // An unknown rating id is not an error: the command succeeds and answers null.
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
  // The matcher is shared with the app, so the test can read its term count and model directory
  // directly.
  app.manage(matcher);
  const auto fixture = std::filesystem::path(TOLVANE_SOURCE_DIR) / "tests/fixtures/semantic";
  std::filesystem::create_directories(matcher->model_dir());
  // With these three files in place the model counts as downloaded, and the test needs no network.
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"}) {
    std::filesystem::copy_file(fixture / name, matcher->model_dir() / name);
  }

  auto status = call(app, "semantic_status");
  EXPECT_EQ(status->thread, std::this_thread::get_id());
  EXPECT_EQ(status->value["downloaded"], true);
  // Having the files does not load the model; that waits for semantic_enable.
  EXPECT_EQ(status->value["loaded"], false);

  // Saved while the model is not loaded, so these words are only stored. Enabling then has to read
  // them back: "Jazz, hello world" splits at the comma, not at the space, and gives 2 terms.
  ASSERT_TRUE(call(app, "save_watchlist", {{"words", "Jazz, hello world"}})->ok);
  auto enabled = call(app, "semantic_enable");
  ASSERT_TRUE(enabled->ok) << enabled->value.dump();
  EXPECT_NE(enabled->thread, std::this_thread::get_id());
  EXPECT_EQ(enabled->value["terms"], 2);  // the stored watchlist, embedded

  // Saving the watchlist re-embeds its terms in the background.
  ASSERT_TRUE(call(app, "save_watchlist", {{"words", "jazz"}})->ok);
  // The save answers before the new terms are embedded, so the count is polled until it drops from
  // 2 to 1. Running semantic_test earlier could still see the old terms.
  EXPECT_TRUE(tolvane::test::wait_until([&] { return matcher->term_count() == 1; }));
  auto tested = call(app, "semantic_test", {{"text", "hello"}});
  ASSERT_TRUE(tested->ok) << tested->value.dump();
  ASSERT_EQ(tested->value.size(), 1u);
  EXPECT_EQ(tested->value[0]["term"], "jazz");

  // A threshold of 2 is not refused but brought down to 1.0, and the answer is the value in
  // effect, not the one sent.
  EXPECT_EQ(call(app, "semantic_set_threshold", {{"threshold", 2}})->value, Json(1.0));
  // Unlike an optional argument, the threshold has to be given; leaving it out is an error.
  auto missing = call(app, "semantic_set_threshold");
  EXPECT_FALSE(missing->ok);
  auto refused = call(app, "semantic_set_model_url", {{"url", "http://x.test"}});
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->value, Json("The link has to start with https://"));
  // The model is still loaded from the earlier enable. Disabling unloads it, and the delete that
  // follows makes `downloaded` false again.
  EXPECT_EQ(call(app, "semantic_disable")->value["loaded"], false);
  EXPECT_EQ(call(app, "semantic_delete_model")->value["downloaded"], false);
}

TEST(Dispatcher, TasteCommandsWithoutModelFiles) {
  test::TempDir tmp;
  auto opened = database::open_db(tmp.file("tolvane.db"));
  ASSERT_TRUE(opened.ok()) << opened.error();
  test::TestApp app{bare_app()};
  app.manage(std::make_shared<DbState>(std::move(*opened)));
  auto matcher = semantic::SemanticState::create(tmp.path());
  app.manage(matcher);
  // The database and matcher states are registered already, so the error can only name the one
  // still absent, `taste`.
  EXPECT_EQ(call(app, "taste_scores", {{"posts", json::array()}})->value,
            Json("state not managed for field `taste` on command `taste_scores`. "
                 "You must call `.manage()` before using this command"));
  app.manage(std::make_shared<TasteState>());

  // No model: the feed goes unscored, the report is refused.
  auto scores = call(app, "taste_scores", {{"posts", {{{"text", "one two three four five"}}}}});
  EXPECT_TRUE(scores->ok);
  EXPECT_EQ(scores->value, Json(nullptr));
  EXPECT_NE(scores->thread, std::this_thread::get_id());
  auto report = call(app, "taste_diagnostics");
  EXPECT_FALSE(report->ok);
  EXPECT_EQ(report->value, Json("The semantic watchlist's model isn't downloaded yet: turn on \"Also match by "
                                "meaning\" in the Algo tab once."));
  // The misspelt key "txt" leaves the required `text` unset, and the error names the argument
  // `posts`, not the position of the post.
  EXPECT_EQ(call(app, "taste_scores", {{"posts", {{{"txt", "a"}}}}})->value,
            Json("invalid args `posts` for command `taste_scores`: missing field `text`"));
  EXPECT_EQ(call(app, "taste_scores")->value,
            Json("invalid args `posts` for command `taste_scores`: command taste_scores missing required key posts"));

  // Once the model files are there, the taste model loads its own copy
  // (the matcher is off) and scores the feed.
  const auto fixture = std::filesystem::path(TOLVANE_SOURCE_DIR) / "tests/fixtures/semantic";
  std::filesystem::create_directories(matcher->model_dir());
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"}) {
    std::filesystem::copy_file(fixture / name, matcher->model_dir() / name);
  }
  // This rating gives the taste model something to compare with, and its address is the one
  // expected under "because" below. The braces around "jazz" and "music" form a JSON array, since
  // a list becomes an object only when each element is a pair that starts with a string.
  ASSERT_TRUE(call(app, "post_rating", {{"data", {{"id", "Tolvane:jazz.example"}, {"enjoyment", 9}, {"time", 1},
                                                  {"tags", {"jazz", "music"}}}}})
                  ->ok);
  auto scored = call(app, "taste_scores", {{"posts", {{{"text", "this is about jazz music"}}, {{"text", "no"}}}}});
  ASSERT_TRUE(scored->ok) << scored->value.dump();
  ASSERT_EQ(scored->value.size(), 2u);
  EXPECT_EQ(scored->value[0]["because"]["url"], "jazz.example");
  // The answer keeps one entry per post in the same order, so a post without a score holds its
  // place with null instead of being left out.
  EXPECT_EQ(scored->value[1], Json(nullptr));
  // Scoring has not switched the matcher on: its own model is still not loaded.
  EXPECT_FALSE(matcher->loaded());
}

}  // namespace

namespace {

// The storage and sync commands: where they run, their arguments, and the
// short busy text of their subsystem while the database is closed.
TEST(Dispatcher, StorageAndSyncCommandsWhileTheDatabaseIsClosed) {
  test::TestApp app{closed_db_app()};
  // Only the path is registered, with no file opened, which is enough for get_db_path to answer
  // while the database is closed.
  app.manage(std::make_shared<DbPath>(DbPath{"/data/tolvane.db"}));
  app.manage(std::make_shared<vexa::VexaKeyState>());
  app.manage(std::make_shared<vexa::PendingPush>());
  // The days for set_capture_retention are given as null, left out and set to 30; all three pass
  // the argument check and reach the database.
  const std::vector<std::pair<std::string, json>> calls = {
      {"storage_info", json::object()},
      {"set_capture_retention", {{"days", nullptr}}},
      {"set_capture_retention", json::object()},
      {"set_capture_retention", {{"days", 30}}},
      {"storage_cleanup", json::object()},
      {"vexa_set_api_key", {{"apiKey", "k"}}},
      {"vexa_get_status", json::object()},
      {"vexa_unlock", {{"passphrase", "p"}}},
      {"vexa_disconnect", json::object()},
  };
  for (const auto& [name, args] : calls) {
    auto a = call(app, name, args);
    ASSERT_TRUE(a) << name;
    EXPECT_EQ(a->value, Json("database is busy")) << name;
    const bool main_thread = name == "storage_info" || name == "set_capture_retention" || name == "vexa_set_api_key";
    // Comparing two booleans checks both ways: the three named commands must answer on this
    // thread, and the others must not.
    EXPECT_EQ(a->thread == std::this_thread::get_id(), main_thread) << name;
  }
  // The type of `days` is checked before the database is touched, so the argument error wins over
  // the busy text.
  auto bad = call(app, "set_capture_retention", {{"days", "thirty"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->value, Json("invalid args `days` for command `set_capture_retention`: invalid type: string "
                             "\"thirty\", expected i64"));
  auto path = call(app, "get_db_path");
  ASSERT_TRUE(path && path->ok);
  EXPECT_EQ(path->value, Json("/data/tolvane.db"));
  // Without a key the sync commands stop before they touch the database.
  for (const char* name : {"vexa_prepare_push", "vexa_pull"}) {
    // The key state was registered empty, and the vexa_unlock above ended in the busy text, so
    // there is still no key when these two run.
    auto a = call(app, name);
    ASSERT_TRUE(a) << name;
    EXPECT_EQ(a->value, Json("Enter your Vexa passphrase first.")) << name;
  }
}

}  // namespace
