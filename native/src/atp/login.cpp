/*
 * Carries an OAuth login from the typed handle to a connected account. oauth_start opens the
 * browser and parks the handle in the shared OAuthState; when links come in, handle_urls spawns
 * finish for those that are login redirects. finish turns the link's parameters into a session,
 * writes the account to the database, stores the outcome for oauth_take_result and emits it as the
 * atp-login event. The parked handle and the stored outcome each have their own mutex, because
 * finish runs as a spawned task beside the page's calls.
 */
#include "atp/login.hpp"

#include <cstdio>

#include "atp/account.hpp"
#include "database/database.hpp"
#include "oauth/identity.hpp"
#include "platform/url.hpp"
#include "platform/white_space.hpp"

namespace tolvane::oauth {

namespace {

void write_line(FILE* stream, const std::string& line) {
  // The newline is joined on first so that the line goes out in a single fwrite; the flush shows
  // it at once even when the stream is a pipe.
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The completion proper: the session made current, its DID the result.
Result<std::shared_ptr<Session>> complete(OAuthState& state, const std::string& link) {
  auto params = callback_params(link);
  if (!params) return fail(params.error());
  return state.oauth_client->finish(*params);
}

Result<LoginEvent> record_account(const AppHandle& app, OAuthState& state, const Session& session) {
  std::optional<std::string> pending;
  {
    // The typed handle is taken out before anything below can fail, so it can't be applied to a
    // later login. Moving from an optional leaves it engaged, hence the explicit reset.
    std::lock_guard lock(state.pending_mutex);
    pending = std::move(state.pending_handle);
    state.pending_handle.reset();
  }
  // The handle checked both ways at the login, else the one typed (when it
  // is a handle, not a server's link), else the DID itself.
  std::string handle = session.did();
  if (session.handle()) {
    handle = *session.handle();
  } else if (pending && check_handle(*pending).ok()) {
    handle = *pending;
  }
  auto db = app.state<DbState>();
  if (!db) return fail(std::string(kBusySyncing));
  // The first failing write ends the sequence with its own error, so the log line is reached only
  // after the four settings are saved and the old tokens cleared.
  auto written = db->with_conn([&](GraphConnection& conn) -> Status {
    if (auto s = database::save_config(conn, atp::kDidKey, session.did()); !s) return s;
    if (auto s = database::save_config(conn, atp::kHandleKey, handle); !s) return s;
    if (auto s = database::save_config(conn, atp::kAuthKey, "oauth"); !s) return s;
    // The server an earlier app-password account used is not this one's.
    if (auto s = database::save_config(conn, atp::kPdsKey, session.host_url()); !s) return s;
    // The app-password tokens give way to the OAuth session.
    if (auto s = atp::clear_tokens(conn, atp::TokenKeyring::desktop()); !s) return s;
    write_line(stdout, "[oauth] connected as @" + handle);
    return {};
  });
  // There are two layers of result: the outer one fails when the lambda's outcome is not
  // available, the inner one carries the reason a write failed.
  if (!written) return fail(std::string(kBusySyncing));
  if (!*written) return fail(written->error());
  return LoginEvent{true, session.did(), handle, std::nullopt};
}

}  // namespace

std::string link_received_line(std::string_view link) {
  std::string_view shown = link.substr(0, link.find('?'));
  bool redirect = link.substr(0, kCallbackPrefix.size()) == kCallbackPrefix;
  return "[oauth] link received: " + std::string(shown) +
         (redirect ? " (login redirect, finishing the login)" : " (not the login redirect, ignored)");
}

void handle_urls(const AppHandle& app, const std::vector<std::string>& links) {
  for (const auto& link : links) write_line(stdout, link_received_line(link));
  for (const auto& link : links) {
    if (link.substr(0, kCallbackPrefix.size()) != kCallbackPrefix) continue;
    // The task may outlive this loop and the caller's vector, so it holds copies of app and link.
    app.runtime().spawn([app, link] { finish(app, link); });
  }
}

Result<CallbackParams> callback_params(std::string_view link) {
  auto parsed = url::parse(link);
  if (!parsed) return fail(parsed.error());
  std::optional<std::string> code, state, iss, error;
  // A description wins over the error code in either order: error=server_error with
  // error_description=busy gives "Login failed: busy".
  for (auto& [name, value] : parsed->query_pairs()) {
    if (name == "code") code = value;
    else if (name == "state") state = value;
    else if (name == "iss") iss = value;
    else if (name == "error") { if (!error) error = value; }
    else if (name == "error_description") error = value;
  }
  // An error is looked at before the code, so a link with both counts as a failed login.
  if (error) {
    if (*error == "access_denied") return fail("Login was cancelled.");
    return fail("Login failed: " + *error);
  }
  if (!code) return fail("The login didn't return a code.");
  return CallbackParams{*code, state, iss};
}

std::string normalize_handle(std::string_view typed) {
  // Blanks go first, or a leading one would hide the "@": "  @@ana.example " becomes
  // "ana.example".
  typed = trim_white_space(typed);
  while (!typed.empty() && typed.front() == '@') typed.remove_prefix(1);
  return std::string(typed);
}

Result<Json> oauth_start(const AppHandle& app, OAuthState& state, std::string_view typed) {
  std::string handle = normalize_handle(typed);
  auto link = state.oauth_client->client().authorize(handle);
  if (!link) return fail("Couldn't start the login: " + link.error());
  {
    // Stored before the browser opens, since the redirect may come back at any moment after that.
    std::lock_guard lock(state.pending_mutex);
    state.pending_handle = handle;
  }
  if (auto opened = app.open_url(*link); !opened) return fail("Couldn't open the browser: " + opened.error());
  return Json(nullptr);
}

Json oauth_take_result(OAuthState& state) {
  std::lock_guard lock(state.result_mutex);
  // The result is handed out once; a second call gives null until another login finishes.
  auto event = std::move(state.login_result);
  state.login_result.reset();
  return event ? event->to_json() : Json(nullptr);
}

void finish(const AppHandle& app, const std::string& link) {
  auto state = app.state<OAuthState>();
  if (!state) {
    write_line(stderr, "[oauth] login failed: the login is not set up");
    return;
  }
  LoginEvent event;
  auto session = complete(*state, link);
  if (!session) {
    event.error = session.error();
  } else if (auto recorded = record_account(app, *state, **session); !recorded) {
    event.error = recorded.error();
  } else {
    event = *recorded;
  }
  if (event.error) write_line(stderr, "[oauth] login failed: " + *event.error);
  {
    // Stored before the event is emitted, so a page that missed the event, or asks on receiving
    // it, finds the result.
    std::lock_guard lock(state->result_mutex);
    state->login_result = event;
  }
  (void)app.emit("atp-login", event.to_json());
}

}  // namespace tolvane::oauth

namespace tolvane {

Json LoginEvent::to_json() const {
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["ok"] = ok;
  out["did"] = text(did);
  out["handle"] = text(handle);
  out["error"] = text(error);
  return out;
}

}  // namespace tolvane
