#pragma once
// The OAuth login of an AT Protocol account: starting it from the page,
// finishing it from the io.tolvane: redirect link (at start-up for a link
// that launched the program, later for every link a second start hands
// over), recording the account in the settings, and reporting the outcome
// to the page.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oauth/client.hpp"
#include "platform/result.hpp"
#include "shell/app.hpp"

namespace tolvane {

// The outcome of one login, as the page receives it.
struct LoginEvent {
  bool ok = false;
  std::optional<std::string> did;
  std::optional<std::string> handle;
  std::optional<std::string> error;

  Json to_json() const;  // {"ok","did","handle","error"}, absent texts as null
};

// Registered once at start-up; shared by the login, the logout, the
// app-password login and the account's requests.
struct OAuthState {
  explicit OAuthState(std::shared_ptr<oauth::OAuth> client) : oauth_client(std::move(client)) {}

  std::shared_ptr<oauth::OAuth> oauth_client;
  // The handle typed at the last successful start of a login.
  std::mutex pending_mutex;
  std::optional<std::string> pending_handle;
  // The last finished login's outcome, until the page takes it.
  std::mutex result_mutex;
  std::optional<LoginEvent> login_result;
};

namespace oauth {

// The login redirect's prefix.
inline constexpr std::string_view kCallbackPrefix = "io.tolvane:/oauth/callback";

// The log line for one link: its text cut before the first "?" (so no query
// parameter is ever logged) and what happens to it.
std::string link_received_line(std::string_view link);

// Logs each link, then starts one login completion per redirect link on
// the run time without waiting for it.
void handle_urls(const AppHandle& app, const std::vector<std::string>& links);

// The redirect's parameters, or why the login ended there.
Result<CallbackParams> callback_params(std::string_view link);

// White space around the typed handle and any leading "@" removed.
std::string normalize_handle(std::string_view typed);

// Starts a login: the authorization request, then the browser. Null.
Result<Json> oauth_start(const AppHandle& app, OAuthState& state, std::string_view handle);
// The last outcome, handed over once; null when there is none.
Json oauth_take_result(OAuthState& state);

// Completes a login from its redirect link; the outcome goes to the
// settings, the log, `login_result` and the "atp-login" event.
void finish(const AppHandle& app, const std::string& link);

}  // namespace oauth
}  // namespace tolvane
