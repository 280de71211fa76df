#pragma once
// The script bridge between the page and the native side.
//
// The shell places one script in the top frame of the page before the page's
// own scripts run. It defines the global object `window.tolvane` and carries
// a token drawn at random for this process: every call the page makes goes
// out as one JSON message {token, cmd, args} and comes back as one reply
// {ok, value} or {ok: false, error}. A message without the token (from a
// frame of another origin, which never receives the script) or from a page
// that is not the program's own is refused like a call the permission table
// does not allow.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/app_config.hpp"
#include "shell/invoke.hpp"

namespace tolvane::bridge {

// The name under which the page posts its messages
// (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view kHandlerName = "tolvane";

struct Keys {
  std::string token;    // carried by every message of the bridge
  std::string deliver;  // the page-side property through which events arrive
};

// Fresh keys from the system's random source.
Keys make_keys();

// The bridge script for the page.
std::string script(const Keys& keys, const AppConfig& config);

// A script that hands one event to the page's listeners.
std::string event_script(const Keys& keys, std::string_view event, std::string_view payload_json);

// The reply text for an answer (what the page-side promise settles with).
std::string reply_text(bool ok, std::string_view json);

// Where a message came from, as the webview reports it.
struct Origin {
  std::string page_uri;      // the URI of the page in the view that sent it
  std::string window_label;  // the window the view belongs to
};

// True when the URI belongs to the program's own page (tolvane://localhost/...).
bool is_own_page(std::string_view uri);
inline constexpr std::string_view kOwnOrigin = "tolvane://localhost";

using InvokeHandler = std::function<bool(const AppHandle&, Invocation&)>;

// Takes one message of the page and answers it through the responder:
// refused (token, origin, permission table), a plugin command of the shell,
// or a command of the program through `handler`; an unknown name is answered
// "Command {name} not found".
void route_message(const AppHandle& app, const AppConfig& config, const Keys& keys, std::string_view message,
                   const Origin& origin, std::shared_ptr<Responder> responder, const InvokeHandler& handler);

}  // namespace tolvane::bridge
