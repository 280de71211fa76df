/*
 * Turns a named call into a function call and the function's result into an answer. handle_invoke
 * looks the name up in kCommands, then runs the body at once or moves the invocation into a task
 * of the run time. A body first takes the states it needs from the app, then reads its arguments,
 * then hands both to the module that does the work; the first missing state or bad argument ends
 * it with an error text. run_and_answer gives the value or the error to the invocation's
 * responder. The bodies keep nothing between calls: what lasts lies in the managed states.
 */
#include "lib/dispatcher.hpp"

#include <array>
#include <cstring>
#include <exception>

#include "shell/args.hpp"
#include "atp/commands.hpp"
#include "atp/login.hpp"
#include "database/database.hpp"
#include "database/rating_data.hpp"
#include "share/share.hpp"
#include "database/store_commands.hpp"
#include "firehose/control.hpp"
#include "semantic/commands.hpp"
#include "storage/cleanup.hpp"
#include "storage/vexa.hpp"
#include "semantic/state.hpp"
#include "taste/report.hpp"
#include "taste/scores.hpp"

namespace tolvane {

namespace {

using args::ArgReader;
using Body = Result<Json> (*)(const AppHandle&, const Invocation&);

// Takes one parameter or ends the command with the parameter's error text.
#define TAKE(var, expr)                                \
  auto var##_taken = (expr);                           \
  if (!var##_taken) return fail(var##_taken.error()); \
  auto var = std::move(*var##_taken)

// The type T finds the state; the key goes into the error text alone, so commands may name one
// state differently, as DbState is "state" for the store's commands and "db" for the taste
// commands. A good result holds a pointer that is not null, which is why the bodies dereference it
// without a test, and the shared ownership keeps the state alive until the body returns.
template <class T>
Result<std::shared_ptr<T>> take_state(const AppHandle& app, std::string_view key, const Invocation& inv) {
  auto state = app.state<T>();
  if (!state) return fail(state_not_managed(key, inv.name));
  return state;
}

// Gives ArgReader::required a function of the reader's shape: a JSON value in, the typed value or
// an error text out.
Result<RatingData> read_rating(const nlohmann::json& value) { return database::read_rating_data(value); }

// The store's commands: each takes DbState under the key "state", then its
// arguments, and hands them to its body.

Result<Json> post_rating(const AppHandle& app, const Invocation& inv) {
  // TAKE either declares db in this scope or returns from the function, so it must stand as a
  // statement of its own, never as the unbraced branch of an if. With the state taken before the
  // arguments, a call that lacks both is answered with the state's error.
  TAKE(db, take_state<DbState>(app, "state", inv));
  TAKE(data, ArgReader(inv.name, inv.args).required("data", read_rating));
  return commands::post_rating(*db, std::move(data));
}

Result<Json> get_all_ratings(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  return commands::get_all_ratings(*db);
}

Result<Json> get_all_posts(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  // A call without a limit goes on with an empty optional rather than a number chosen here; what
  // that means is left to commands::get_all_posts.
  TAKE(limit, ArgReader(inv.name, inv.args).optional("limit", args::read_u32));
  return commands::get_all_posts(*db, limit);
}

Result<Json> subscribe_to_did(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  // One reader serves both arguments. They are read in this order and the first failure returns,
  // so a call with neither of them is told about "did" only.
  ArgReader a(inv.name, inv.args);
  TAKE(did, a.text("did"));
  TAKE(label, a.text("label"));
  return commands::subscribe_to_did(*db, did, label);
}

Result<Json> unsubscribe_did(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  TAKE(did, ArgReader(inv.name, inv.args).text("did"));
  return commands::unsubscribe_did(*db, did);
}

Result<Json> get_subscriptions(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  return commands::get_subscriptions(*db);
}

Result<Json> get_posts_by_did(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  TAKE(did, ArgReader(inv.name, inv.args).text("did"));
  return commands::get_posts_by_did(*db, did);
}

Result<Json> get_next_hop(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  TAKE(url, ArgReader(inv.name, inv.args).text("url"));
  return commands::get_next_hop(*db, url);
}

Result<Json> get_posts_by_url(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  TAKE(url, ArgReader(inv.name, inv.args).text("url"));
  return commands::get_posts_by_url(*db, url);
}

Result<Json> get_chronological_ratings(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  ArgReader a(inv.name, inv.args);
  // The key is spelled in camel case, unlike the variable. These strings are what callers must
  // send, so renaming a C++ variable is free but changing a key breaks its callers.
  TAKE(rating_id, a.text("ratingId"));
  // Both counts are required and go through the 8-bit reader, whereas the limit of get_all_posts
  // is optional and goes through the 32-bit one. A wider count needs another reader here and a
  // matching parameter type in commands::get_chronological_ratings.
  TAKE(max_earlier, a.required("maxEarlier", args::read_u8));
  TAKE(max_later, a.required("maxLater", args::read_u8));
  return commands::get_chronological_ratings(*db, rating_id, max_earlier, max_later);
}

Result<Json> search_reviews(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  TAKE(query, ArgReader(inv.name, inv.args).text("query"));
  return commands::search_reviews(*db, query);
}

Result<Json> delete_rating(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  TAKE(rating_id, ArgReader(inv.name, inv.args).text("ratingId"));
  return commands::delete_rating(*db, rating_id);
}

Result<Json> get_watchlist(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  return commands::get_watchlist(*db);
}

Result<Json> save_watchlist(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  TAKE(words, ArgReader(inv.name, inv.args).text("words"));
  // After a good save the matcher re-embeds the terms on the blocking pool;
  // the answer does not wait for it.
  return commands::save_watchlist(*db, words, [&app](const std::string& saved) {
    // Without a managed matcher the save still counts and nothing is re-embedded. The job holds
    // its own shared pointer and its own copy of the words, because it may run after this command
    // has returned and its locals are gone; app is only borrowed by the callback and so is not
    // captured by the job.
    if (auto matcher = app.state<semantic::SemanticState>()) {
      (void)app.runtime().spawn_blocking([matcher, saved] { matcher->set_terms(saved); });
    }
  });
}

Result<Json> get_blacklist(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  return commands::get_blacklist(*db);
}

Result<Json> save_blacklist(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  TAKE(words, ArgReader(inv.name, inv.args).text("words"));
  // Unlike save_watchlist this passes no callback, so a new blacklist starts no work on the
  // matcher from here.
  return commands::save_blacklist(*db, words);
}

Result<Json> get_algo(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  return commands::get_algo(*db);
}

Result<Json> save_algo(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  TAKE(code, ArgReader(inv.name, inv.args).text("code"));
  return commands::save_algo(*db, code);
}

Result<Json> take_shared_link(const AppHandle& app, const Invocation& inv) {
  TAKE(slot, take_state<SharedLink>(app, "state", inv));
  // An empty slot is an ordinary outcome, not an error: the command then resolves with null, and
  // callers must tell null from a link rather than wait for a rejection.
  auto link = share::take_shared_link(*slot);
  return link ? Json(*link) : Json(nullptr);
}

// The OAuth login's commands.

Result<Json> oauth_start(const AppHandle& app, const Invocation& inv) {
  TAKE(state, take_state<OAuthState>(app, "state", inv));
  TAKE(handle, ArgReader(inv.name, inv.args).text("handle"));
  // The login's start is given the app as well as its own state, while oauth_take_result works
  // from the state alone. Both look up the same OAuthState object, which is how the second command
  // can find what the first one led to.
  return oauth::oauth_start(app, *state, handle);
}

Result<Json> oauth_take_result(const AppHandle& app, const Invocation& inv) {
  TAKE(state, take_state<OAuthState>(app, "state", inv));
  return oauth::oauth_take_result(*state);
}

// The account's commands: each takes DbState ("state") and OAuthState
// ("oauth"), then its arguments.

Result<atp::AtpContext> account_context(const AppHandle& app, const Invocation& inv,
                                        std::shared_ptr<DbState>& db, std::shared_ptr<OAuthState>& oauth) {
  // Both states are found before either output is set, so a failure leaves the caller's pointers
  // empty. The pointers go back to the caller because the context is built from the objects they
  // own: if they were held only here, this function's share in them would end on return while the
  // context was still in use.
  TAKE(db_state, take_state<DbState>(app, "state", inv));
  TAKE(oauth_state, take_state<OAuthState>(app, "oauth", inv));
  db = std::move(db_state);
  oauth = std::move(oauth_state);
  return atp::AtpContext(*db, *oauth->oauth_client);
}

// Declares the two owning pointers ahead of the context, so that C++'s reverse order of
// destruction ends the context first. It expands to several statements and reads app and inv by
// name, so it belongs at the top level of a body with those parameter names. The ## makes the
// names from the argument: ctx gives ctx_db and ctx_oauth.
#define ACCOUNT_CONTEXT(ctx)                      \
  std::shared_ptr<DbState> ctx##_db;               \
  std::shared_ptr<OAuthState> ctx##_oauth;         \
  TAKE(ctx, account_context(app, inv, ctx##_db, ctx##_oauth))

Result<Json> get_atp_session(const AppHandle& app, const Invocation& inv) {
  // Reading the session needs the store only, so this command skips the account context and does
  // not fail when OAuthState is not managed, as the other account commands do.
  TAKE(db, take_state<DbState>(app, "state", inv));
  return atp::get_atp_session_command(*db);
}

Result<Json> atp_login(const AppHandle& app, const Invocation& inv) {
  ACCOUNT_CONTEXT(ctx);
  ArgReader a(inv.name, inv.args);
  TAKE(handle, a.text("handle"));
  TAKE(password, a.text("password"));
  return atp::atp_login(ctx, handle, password);
}

Result<Json> atp_logout(const AppHandle& app, const Invocation& inv) {
  ACCOUNT_CONTEXT(ctx);
  return atp::atp_logout(ctx);
}

Result<Json> atp_post_rating(const AppHandle& app, const Invocation& inv) {
  ACCOUNT_CONTEXT(ctx);
  ArgReader a(inv.name, inv.args);
  TAKE(url, a.text("url"));
  TAKE(enjoyment, a.required("enjoyment", args::read_i64));
  TAKE(tags, a.required("tags", args::read_string_list));
  TAKE(review_text, a.optional("reviewText", args::read_string));
  TAKE(explicit_review, a.optional("isExplicitReview", args::read_bool));
  // The braces fill the argument's fields by position, so their order must follow that type's
  // declaration. A missing "isExplicitReview" becomes false here, while a missing "reviewText" is
  // handed on as absent, which keeps it distinct from an empty text.
  return atp::atp_post_rating(ctx, {url, enjoyment, tags, review_text, explicit_review.value_or(false)});
}

Result<Json> atp_delete_atmosphere_rating(const AppHandle& app, const Invocation& inv) {
  ACCOUNT_CONTEXT(ctx);
  ArgReader a(inv.name, inv.args);
  TAKE(rating_id, a.text("ratingId"));
  TAKE(at_uri, a.text("atUri"));
  return atp::atp_delete_atmosphere_rating(ctx, rating_id, at_uri);
}

Result<Json> atp_sync_ratings(const AppHandle& app, const Invocation& inv) {
  ACCOUNT_CONTEXT(ctx);
  return atp::atp_sync_ratings(ctx);
}

#undef ACCOUNT_CONTEXT
// The listener's commands take FirehoseState under the key "state".

Result<Json> start_firehose(const AppHandle& app, const Invocation& inv) {
  TAKE(state, take_state<firehose::FirehoseState>(app, "state", inv));
  TAKE(config, ArgReader(inv.name, inv.args).optional("config", firehose::read_firehose_config));
  // Nothing that the call may return is looked at, so the null answer says only that the call came
  // back, not that the listener is connected. A missing config is passed on as an empty optional.
  // The present state has to be asked for with firehose_status.
  firehose::start_firehose(*state, std::move(config));
  return Json(nullptr);
}

Result<Json> stop_firehose(const AppHandle& app, const Invocation& inv) {
  TAKE(state, take_state<firehose::FirehoseState>(app, "state", inv));
  firehose::stop_firehose(*state);
  return Json(nullptr);
}

Result<Json> firehose_status(const AppHandle& app, const Invocation& inv) {
  TAKE(state, take_state<firehose::FirehoseState>(app, "state", inv));
  return Json(firehose::firehose_status(*state));
}

// The watchlist matcher's commands: each takes SemanticState under "state".

Result<Json> semantic_status(const AppHandle& app, const Invocation& inv) {
  TAKE(state, take_state<semantic::SemanticState>(app, "state", inv));
  return semantic::to_json(semantic::semantic_status(*state));
}

Result<Json> semantic_enable(const AppHandle& app, const Invocation& inv) {
  TAKE(state, take_state<semantic::SemanticState>(app, "state", inv));
  // This takes the shared pointer itself where semantic_disable takes a plain reference, so the
  // callee can share ownership of the state beyond this call. It can also fail, hence the separate
  // error branch before the status is turned into JSON.
  auto status = semantic::semantic_enable(app, state);
  if (!status) return fail(status.error());
  return semantic::to_json(*status);
}

Result<Json> semantic_disable(const AppHandle& app, const Invocation& inv) {
  TAKE(state, take_state<semantic::SemanticState>(app, "state", inv));
  return semantic::to_json(semantic::semantic_disable(*state));
}

Result<Json> semantic_delete_model(const AppHandle& app, const Invocation& inv) {
  TAKE(state, take_state<semantic::SemanticState>(app, "state", inv));
  return semantic::to_json(semantic::semantic_delete_model(*state));
}

Result<Json> semantic_set_model_url(const AppHandle& app, const Invocation& inv) {
  TAKE(state, take_state<semantic::SemanticState>(app, "state", inv));
  TAKE(url, ArgReader(inv.name, inv.args).text("url"));
  // The result is a status or an error text, not JSON yet, so the two cases are split here: the
  // error goes out as it is and only a good status is converted.
  auto status = semantic::semantic_set_model_url(*state, url);
  if (!status) return fail(status.error());
  return semantic::to_json(*status);
}

Result<Json> semantic_set_threshold(const AppHandle& app, const Invocation& inv) {
  TAKE(state, take_state<semantic::SemanticState>(app, "state", inv));
  TAKE(threshold, ArgReader(inv.name, inv.args).required("threshold", args::read_f32));
  // The answer is the value that semantic_set_threshold returns, not the argument, so a caller
  // should show the answer as the threshold in force. It goes through float_json rather than the
  // plain Json constructor, which would widen the float to a double.
  return semantic::float_json(semantic::semantic_set_threshold(*state, threshold));
}

Result<Json> semantic_test(const AppHandle& app, const Invocation& inv) {
  TAKE(state, take_state<semantic::SemanticState>(app, "state", inv));
  TAKE(text, ArgReader(inv.name, inv.args).text("text"));
  // Like semantic_enable, this passes the app and the shared pointer on. The text is moved because
  // nothing here reads it again.
  auto matches = semantic::semantic_test(app, state, std::move(text));
  if (!matches) return fail(matches.error());
  return semantic::to_json(*matches);
}

// The storage panel's commands.

Result<Json> get_db_path(const AppHandle& app, const Invocation& inv) {
  // The path is a state of its own, so this command can answer when DbState is not managed;
  // storage_info and storage_cleanup need both.
  TAKE(path, take_state<DbPath>(app, "path", inv));
  return storage::get_db_path(*path);
}

Result<Json> storage_info(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  TAKE(path, take_state<DbPath>(app, "path", inv));
  return storage::storage_info(*db, *path);
}

Result<Json> storage_cleanup(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  TAKE(path, take_state<DbPath>(app, "path", inv));
  return storage::storage_cleanup(*db, *path);
}

Result<Json> set_capture_retention(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  // A missing "days" stays an empty optional and is not turned into 0, so the callee can tell no
  // number of days from zero days.
  TAKE(days, ArgReader(inv.name, inv.args).optional("days", args::read_i64));
  return storage::set_capture_retention_command(*db, days);
}

// The sync panel's commands.

Result<Json> vexa_set_api_key(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  TAKE(api_key, ArgReader(inv.name, inv.args).text("apiKey"));
  // Success carries no value to show, so the answer is null; vexa_disconnect follows the same
  // pattern. The result lives only inside the if, which keeps it from being used after the check.
  if (auto saved = vexa::vexa_set_api_key(*db, api_key); !saved) return fail(saved.error());
  return Json(nullptr);
}

Result<Json> vexa_get_status(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  TAKE(keys, take_state<vexa::VexaKeyState>(app, "keys", inv));
  return vexa::vexa_get_status(*db, *keys);
}

Result<Json> vexa_unlock(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  TAKE(keys, take_state<vexa::VexaKeyState>(app, "keys", inv));
  TAKE(passphrase, ArgReader(inv.name, inv.args).text("passphrase"));
  // The base address is chosen here and passed in, as in vexa_push and vexa_pull, so the functions
  // themselves do not fix which server they talk to. Success gives a message, which becomes the
  // JSON string of the answer.
  auto message = vexa::vexa_unlock(*db, *keys, vexa::default_base_url(), passphrase);
  if (!message) return fail(message.error());
  return Json(*message);
}

Result<Json> vexa_prepare_push(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  TAKE(path, take_state<DbPath>(app, "path", inv));
  TAKE(keys, take_state<vexa::VexaKeyState>(app, "keys", inv));
  // This state links the two steps of a push: vexa_push takes the same PendingPush object but
  // neither the path nor the keys. Whatever the push needs from those two must therefore be
  // settled in this step.
  TAKE(pending, take_state<vexa::PendingPush>(app, "pending", inv));
  return vexa::vexa_prepare_push(*db, *path, *keys, *pending);
}

Result<Json> vexa_push(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  TAKE(pending, take_state<vexa::PendingPush>(app, "pending", inv));
  auto message = vexa::vexa_push(*db, *pending, vexa::default_base_url());
  if (!message) return fail(message.error());
  return Json(*message);
}

Result<Json> vexa_pull(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  TAKE(path, take_state<DbPath>(app, "path", inv));
  // A pull takes the path and the keys itself and does not touch PendingPush, so it needs no
  // preparing command before it.
  TAKE(keys, take_state<vexa::VexaKeyState>(app, "keys", inv));
  auto message = vexa::vexa_pull(*db, *path, *keys, vexa::default_base_url());
  if (!message) return fail(message.error());
  return Json(*message);
}

Result<Json> vexa_disconnect(const AppHandle& app, const Invocation& inv) {
  TAKE(db, take_state<DbState>(app, "state", inv));
  TAKE(keys, take_state<vexa::VexaKeyState>(app, "keys", inv));
  if (auto done = vexa::vexa_disconnect(*db, *keys); !done) return fail(done.error());
  return Json(nullptr);
}

// The taste commands: TasteState under "taste", the matcher's SemanticState
// (whose model the taste model borrows, or loads afresh from its files)
// under "semantic", DbState under "db".

Result<Json> taste_scores(const AppHandle& app, const Invocation& inv) {
  // The states are looked up in the order taste, semantic, db, and the first one missing names
  // itself in the error. All three are needed before the posts are read, so a malformed list is
  // reported only when the states are there.
  TAKE(taste_state, take_state<TasteState>(app, "taste", inv));
  TAKE(matcher, take_state<semantic::SemanticState>(app, "semantic", inv));
  TAKE(db, take_state<DbState>(app, "db", inv));
  TAKE(posts, ArgReader(inv.name, inv.args).required("posts", taste::read_posts));
  // model_source receives the shared pointer to the matcher, not a reference, so the source can
  // hold a share in it. The run time is passed along as well, and the posts are moved since the
  // list is not needed here again.
  return taste::taste_scores(app.runtime(), *taste_state, taste::model_source(matcher), *db, std::move(posts));
}

Result<Json> taste_diagnostics(const AppHandle& app, const Invocation& inv) {
  TAKE(taste_state, take_state<TasteState>(app, "taste", inv));
  TAKE(matcher, take_state<semantic::SemanticState>(app, "semantic", inv));
  TAKE(db, take_state<DbState>(app, "db", inv));
  return taste::taste_diagnostics(app.runtime(), *taste_state, taste::model_source(matcher), *db);
}

#undef TAKE

// Keeps the name, the place to run and the function in one row, so that they cannot get out of
// step as parallel lists could.
struct Command {
  CommandInfo info;
  Body body;
};

// The array's length is deduced from its rows, so a new command needs a body and one row here;
// kCommandInfo follows by itself. Runs::Main runs the body inside handle_invoke and holds up its
// caller until the body returns, so a command that may take long belongs under Runs::Task. Names
// should be unique: the search stops at the first match, and a second row of the same name would
// never run.
constexpr std::array kCommands{
    Command{{"post_rating", Runs::Task}, post_rating},
    Command{{"get_all_ratings", Runs::Task}, get_all_ratings},
    Command{{"get_all_posts", Runs::Task}, get_all_posts},
    Command{{"subscribe_to_did", Runs::Task}, subscribe_to_did},
    Command{{"unsubscribe_did", Runs::Task}, unsubscribe_did},
    Command{{"get_subscriptions", Runs::Task}, get_subscriptions},
    Command{{"get_posts_by_did", Runs::Task}, get_posts_by_did},
    Command{{"get_next_hop", Runs::Task}, get_next_hop},
    Command{{"get_posts_by_url", Runs::Task}, get_posts_by_url},
    Command{{"get_chronological_ratings", Runs::Task}, get_chronological_ratings},
    Command{{"search_reviews", Runs::Task}, search_reviews},
    Command{{"delete_rating", Runs::Task}, delete_rating},
    Command{{"get_watchlist", Runs::Task}, get_watchlist},
    Command{{"save_watchlist", Runs::Task}, save_watchlist},
    Command{{"get_blacklist", Runs::Task}, get_blacklist},
    Command{{"save_blacklist", Runs::Task}, save_blacklist},
    Command{{"get_algo", Runs::Task}, get_algo},
    Command{{"save_algo", Runs::Task}, save_algo},
    Command{{"take_shared_link", Runs::Main}, take_shared_link},
    Command{{"oauth_start", Runs::Task}, oauth_start},
    Command{{"oauth_take_result", Runs::Main}, oauth_take_result},
    Command{{"get_atp_session", Runs::Task}, get_atp_session},
    Command{{"atp_login", Runs::Task}, atp_login},
    Command{{"atp_logout", Runs::Task}, atp_logout},
    Command{{"atp_post_rating", Runs::Task}, atp_post_rating},
    Command{{"atp_delete_atmosphere_rating", Runs::Task}, atp_delete_atmosphere_rating},
    Command{{"atp_sync_ratings", Runs::Task}, atp_sync_ratings},
    Command{{"start_firehose", Runs::Task}, start_firehose},
    Command{{"stop_firehose", Runs::Task}, stop_firehose},
    Command{{"firehose_status", Runs::Task}, firehose_status},
    Command{{"semantic_status", Runs::Main}, semantic_status},
    Command{{"semantic_enable", Runs::Task}, semantic_enable},
    Command{{"semantic_disable", Runs::Main}, semantic_disable},
    Command{{"semantic_delete_model", Runs::Main}, semantic_delete_model},
    Command{{"semantic_set_model_url", Runs::Main}, semantic_set_model_url},
    Command{{"semantic_set_threshold", Runs::Main}, semantic_set_threshold},
    Command{{"semantic_test", Runs::Task}, semantic_test},
    Command{{"get_db_path", Runs::Task}, get_db_path},
    Command{{"storage_info", Runs::Main}, storage_info},
    Command{{"storage_cleanup", Runs::Task}, storage_cleanup},
    Command{{"set_capture_retention", Runs::Main}, set_capture_retention},
    Command{{"vexa_set_api_key", Runs::Main}, vexa_set_api_key},
    Command{{"vexa_get_status", Runs::Task}, vexa_get_status},
    Command{{"vexa_unlock", Runs::Task}, vexa_unlock},
    Command{{"vexa_prepare_push", Runs::Task}, vexa_prepare_push},
    Command{{"vexa_push", Runs::Task}, vexa_push},
    Command{{"vexa_pull", Runs::Task}, vexa_pull},
    Command{{"vexa_disconnect", Runs::Task}, vexa_disconnect},
    Command{{"taste_scores", Runs::Task}, taste_scores},
    Command{{"taste_diagnostics", Runs::Task}, taste_diagnostics},
};

// Copies the public half of each row at compile time, leaving the function pointers out. The copy
// is needed because a span must view CommandInfo objects lying side by side, and in kCommands a
// body stands between them.
constexpr auto kCommandInfo = [] {
  std::array<CommandInfo, kCommands.size()> out{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) out[i] = kCommands[i].info;
  return out;
}();

// Whole, case-sensitive, byte-for-byte comparison; only names of the same
// length are compared at all.
const Command* find_command(std::string_view name) {
  for (const auto& c : kCommands) {
    // The size test must stay in front of memcmp, which reads name.size() bytes from both sides.
    // Asked for "get_algo" (8 bytes), the loop passes over "save_algo" (9 bytes) without comparing
    // any byte.
    if (c.info.name.size() == name.size() && std::memcmp(c.info.name.data(), name.data(), name.size()) == 0) {
      // The address points into the constexpr table, which lasts for the whole run, so callers may
      // keep it and have nothing to free.
      return &c;
    }
  }
  return nullptr;
}

void answer(Responder& responder, Result<Json> result) {
  // A result holds either a value or an error, so one call here settles the responder once, by
  // resolve or by reject.
  if (result) {
    responder.resolve(*result);
  } else {
    responder.reject(result.error());
  }
}

// A body that ends by an exception rather than an error text still answers,
// with a text that names the command.
void run_and_answer(const AppHandle& app, const Invocation& inv, Body body) {
  // The handler covers types derived from std::exception only, so a body should throw nothing
  // else. This matters most for Runs::Task, where the body runs after handle_invoke has returned
  // and its caller can no longer catch anything.
  try {
    answer(*inv.responder, body(app, inv));
  } catch (const std::exception& e) {
    inv.responder->reject("command " + inv.name + " failed: " + e.what());
  }
}

}  // namespace

std::string state_not_managed(std::string_view key, std::string_view command) {
  // The key is the one given to take_state: vexa_pull without its DbPath names the field "path"
  // and the command "vexa_pull". The caller gets this text as the rejection.
  return "state not managed for field `" + std::string(key) + "` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

// The span views static storage, so it stays valid for the whole run, and it lists the commands in
// the order of kCommands.
std::span<const CommandInfo> command_table() { return kCommandInfo; }

// True means that the name is known and the invocation has been taken on, not that the command
// succeeded; failures go through the responder.
bool handle_invoke(const AppHandle& app, Invocation& invocation) {
  const Command* command = find_command(invocation.name);
  // An unknown name leaves the invocation unmoved and unanswered, so the caller still owns it and
  // has to answer it or offer it elsewhere.
  if (command == nullptr) return false;
  if (command->info.runs == Runs::Main) {
    run_and_answer(app, invocation, command->body);
  } else {
    // The task owns a copy of the app handle and the moved invocation, since the caller's
    // references may be gone by the time it runs. After this the caller must not read its
    // invocation again. The command pointer is followed now and only the body is captured, as the
    // rest of the row is not needed.
    app.runtime().spawn([app, inv = std::move(invocation), body = command->body] { run_and_answer(app, inv, body); });
  }
  return true;
}

}  // namespace tolvane
