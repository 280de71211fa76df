/*
 * Builds the page's half of the script bridge and answers the messages that it sends. make_keys
 * draws the secrets, script writes them into the JavaScript template, and the page's invoke then
 * sends the token with every call. route_message checks token and origin before it passes the
 * command to the plugins or to the program's handler. reply_text produces the shape that invoke
 * parses, and event_script calls the template's deliver function. The same Keys must serve script,
 * event_script and route_message, or calls are refused and events reach no listener.
 */
#include "shell/bridge.hpp"

#include <sys/random.h>

#include <stdexcept>

#include "shell/acl.hpp"
#include "shell/plugins.hpp"

namespace tolvane::bridge {

namespace {

// Returns two hex digits for each random byte, so 32 bytes become 64 characters. Throws when the
// system gives no random data, so that no key is ever made from the zero-filled buffer.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop goes on behind those already
  // received.
  while (got < bytes) {
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) throw std::runtime_error("no random source for the bridge token");
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned: with a signed char, a byte such as AF would be negative and
  // the shift would give an index outside kHex.
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Compares without an early exit, so that the time taken says nothing about
// how much of a guessed token was right.
bool same_token(std::string_view a, std::string_view b) {
  // Only the length check returns early. The length tells nothing about the content, since
  // make_keys gives every token 64 characters.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // A bit set in diff stays set, so one differing byte anywhere leaves it non-zero: 'a' against
  // 'b' contributes 3, and later equal bytes add 0.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The search resumes behind the inserted text, so a replacement that contains the placeholder
// itself is not expanded again and the loop ends. The placeholder must not be empty, because an
// empty one matches at every position.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// JSON quoting gives a complete JavaScript literal including its quotes, which is why the template
// writes its placeholders without any. The dump throws when the text is not valid UTF-8.
std::string js_string(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// The page side of the bridge. Placeholders: @TOKEN@, @DELIVER@, @HANDLER@,
// @NAME@, @VERSION@, @IDENTIFIER@, @WINDOW@ (each a JavaScript literal).
constexpr std::string_view kScript = R"js((function () {
  "use strict";
  if (window !== window.top || window.tolvane) return;
  const TOKEN = @TOKEN@;
  const channel = window.webkit.messageHandlers[@HANDLER@];
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const freeze = Object.freeze;
  const errorText = (e) => (e && typeof e.message === "string" ? e.message : String(e));

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      let message;
      try {
        message = stringify({ token: TOKEN, cmd: String(cmd), args: args === undefined || args === null ? {} : args });
      } catch (e) {
        reject(errorText(e));
        return;
      }
      post(message).then(function (reply) {
        let answer;
        try {
          answer = parse(reply);
        } catch (e) {
          reject(errorText(e));
          return;
        }
        if (answer.ok) resolve(answer.value);
        else reject(answer.error);
      }, function (e) {
        reject(errorText(e));
      });
    });
  }

  const listeners = new Map();
  let nextListener = 1;
  function deliver(event, payload) {
    for (const [id, l] of Array.from(listeners)) {
      if (l.event !== event) continue;
      try {
        l.handler({ event: event, id: id, payload: payload });
      } catch (e) {
        console.error(e);
      }
    }
  }
  Object.defineProperty(window, @DELIVER@, { value: deliver });

  function unlisten(event, id) {
    if (listeners.delete(id)) invoke("plugin:event|unlisten", { event: event, eventId: id }).catch(function () {});
  }
  async function listen(event, handler) {
    if (typeof handler !== "function") throw "the event handler must be a function";
    const id = nextListener++;
    await invoke("plugin:event|listen", { event: event, target: { kind: "Any" }, handler: id });
    listeners.set(id, { event: String(event), handler: handler });
    return function () { unlisten(event, id); };
  }
  async function once(event, handler) {
    let stop = null;
    stop = await listen(event, function (e) {
      if (stop) stop();
      handler(e);
    });
    return stop;
  }
  const unit = function () {};
  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: event, payload: payload === undefined ? null : payload }).then(unit);
  }
  function emitTo(target, event, payload) {
    return invoke("plugin:event|emit_to", { target: target, event: event, payload: payload === undefined ? null : payload }).then(unit);
  }

  const label = @WINDOW@;
  const ask = (what) => () => invoke("plugin:window|" + what, { label: label });
  const currentWindow = freeze({
    label: label,
    title: ask("title"),
    isFocused: ask("is_focused"),
    isMinimized: ask("is_minimized"),
    isMaximized: ask("is_maximized"),
    isVisible: ask("is_visible"),
    innerSize: ask("inner_size"),
    outerSize: ask("outer_size"),
    scaleFactor: ask("scale_factor"),
    listen: listen,
    once: once,
    emit: emit,
  });
  const currentWebview = freeze({ label: label, window: currentWindow, listen: listen, once: once, emit: emit });

  const api = {
    core: freeze({ invoke: invoke }),
    event: freeze({ listen: listen, once: once, emit: emit, emitTo: emitTo }),
    app: freeze({
      getName: () => invoke("plugin:app|name"),
      getVersion: () => invoke("plugin:app|version"),
      getIdentifier: () => invoke("plugin:app|identifier"),
    }),
    dpi: freeze({}),
    image: freeze({}),
    menu: freeze({}),
    path: freeze({ sep: () => "/", delimiter: () => ":" }),
    tray: freeze({}),
    webview: freeze({ getCurrentWebview: () => currentWebview }),
    webviewWindow: freeze({ getCurrentWebviewWindow: () => currentWindow }),
    window: freeze({ getCurrentWindow: () => currentWindow, getAllWindows: async () => [currentWindow] }),
    mocks: freeze({}),
    clipboardManager: freeze({
      writeText: (text) => invoke("plugin:clipboard-manager|write_text", { text: String(text) }).then(unit),
    }),
    deepLink: freeze({
      getCurrent: () => invoke("plugin:deep-link|get_current"),
      isRegistered: (scheme) => invoke("plugin:deep-link|is_registered", { protocol: scheme }),
      register: (scheme) => invoke("plugin:deep-link|register", { protocol: scheme }),
      onOpenUrl: (handler) => listen("deep-link://new-url", (e) => handler(e.payload)),
    }),
    opener: freeze({
      openUrl: (url, openWith) => invoke("plugin:opener|open_url", { url: String(url), with: openWith }).then(unit),
      revealItemInDir: (path) => invoke("plugin:opener|reveal_item_in_dir", { path: String(path) }).then(unit),
    }),
    shell: freeze({
      open: (path, openWith) => invoke("plugin:shell|open", { path: String(path), with: openWith }).then(unit),
    }),
  };
  Object.defineProperty(window, "tolvane", { value: freeze(api), enumerable: true });
})();
)js";

}  // namespace

// The token becomes 64 hex digits. The deliver name gets 16 random digits after its fixed prefix,
// so page code cannot know in advance under which window property events arrive.
Keys make_keys() { return Keys{random_hex(32), "__tolvane_event_" + random_hex(8)}; }

std::string script(const Keys& keys, const AppConfig& config) {
  std::string out(kScript);
  replace_all(out, "@TOKEN@", js_string(keys.token));
  replace_all(out, "@DELIVER@", js_string(keys.deliver));
  replace_all(out, "@HANDLER@", js_string(kHandlerName));
  // The label is filled in last because it comes from the configuration: should it contain text
  // like "@TOKEN@", no later replacement touches it. The values before it hold no '@'.
  replace_all(out, "@WINDOW@", js_string(config.window.label));
  return out;
}

// The event name is quoted here, but the payload is pasted in as it stands and must already be
// JSON text. Event "a" with payload [1] ends in a call with the arguments ("a", [1]).
std::string event_script(const Keys& keys, std::string_view event, std::string_view payload_json) {
  // Events may arrive while a new page is loading, before the bridge exists.
  std::string deliver = "window[" + js_string(keys.deliver) + "]";
  return "if (" + deliver + ") " + deliver + "(" + js_string(event) + ", " + std::string(payload_json) + ");";
}

// The text must be serialized JSON in both cases, so an error message needs its quotes: "no" with
// quotes gives {"ok":false,"error":"no"}. Without them the page's parse fails and the promise
// rejects with the parse error instead.
std::string reply_text(bool ok, std::string_view json) {
  return ok ? "{\"ok\":true,\"value\":" + std::string(json) + "}"
            : "{\"ok\":false,\"error\":" + std::string(json) + "}";
}

bool is_own_page(std::string_view uri) {
  return uri.size() > kOwnOrigin.size() && uri.substr(0, kOwnOrigin.size()) == kOwnOrigin &&
         uri[kOwnOrigin.size()] == '/';
}

void route_message(const AppHandle& app, const AppConfig& config, const Keys& keys, std::string_view message,
                   const Origin& origin, std::shared_ptr<Responder> responder, const InvokeHandler& handler) {
  // With exceptions turned off, malformed text yields a discarded value that is not an object. It
  // then passes through the checks below with an empty name and no token, and is refused like any
  // other bad message.
  nlohmann::json parsed = nlohmann::json::parse(message, nullptr, false);
  std::string name;
  if (parsed.is_object() && parsed.contains("cmd") && parsed["cmd"].is_string()) {
    name = parsed["cmd"].get<std::string>();
  }
  bool token_ok = parsed.is_object() && parsed.contains("token") && parsed["token"].is_string() &&
                  same_token(parsed["token"].get_ref<const std::string&>(), keys.token);
  // All three failures get the same answer, so the reply does not tell which check failed. Nothing
  // from the message has been acted on up to here except reading its name and token.
  if (!token_ok || name.empty() || !is_own_page(origin.page_uri)) {
    responder->reject(acl::not_allowed(name));
    return;
  }
  Invocation invocation;
  invocation.name = std::move(name);
  // Missing or null args leave the invocation's default in place. Moving the value out is fine
  // because parsed is not read again.
  if (auto it = parsed.find("args"); it != parsed.end() && !it->is_null()) invocation.args = std::move(*it);
  invocation.responder = std::move(responder);

  // A plugin command is settled inside this branch and never falls through to the program's
  // handler. The permission check comes before plugins::handle, so a refused command does not run;
  // a false result from handle is answered as not found.
  if (acl::is_plugin_command(invocation.name)) {
    if (!acl::allowed(config.permissions, invocation.name, origin.window_label)) {
      invocation.responder->reject(acl::not_allowed(invocation.name));
    } else if (!plugins::handle(app, config, invocation)) {
      invocation.responder->reject(acl::not_found(invocation.name));
    }
    return;
  }
  // The handler must return true for every command it takes, even one that fails or answers later,
  // because false makes this line reject the call as not found.
  if (!handler(app, invocation)) invocation.responder->reject(acl::not_found(invocation.name));
}

}  // namespace tolvane::bridge
