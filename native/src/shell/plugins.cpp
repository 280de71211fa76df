/*
 * Answers the page's "plugin:" commands. handle splits the name into plugin and command and picks
 * a branch; true means that the responder has been answered, while false leaves it untouched for
 * the caller to deal with. Links and paths to be opened are checked first and then go through the
 * application handle to the system's default program. When an argument cannot be read, the
 * reader's error text becomes the rejection.
 */
#include "shell/plugins.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>

#include "shell/acl.hpp"
#include "shell/args.hpp"
#include "platform/url.hpp"

namespace tolvane::plugins {

namespace {

using args::ArgReader;

// A successful Status carries no value, so the page's promise resolves with null.
void answer(Responder& responder, const Status& status) {
  if (status) {
    responder.resolve(nullptr);
  } else {
    responder.reject(status.error());
  }
}

// The cast matters where char is signed: the bytes of "é", 0xC3 and 0xA9, would be negative there
// and count as control characters.
bool has_blank_or_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

void event_command(const AppHandle& app, std::string_view command, Invocation& inv) {
  ArgReader a(inv.name, inv.args);
  auto event = a.text("event");
  if (!event) return inv.responder->reject(event.error());
  if (!valid_event_name(*event)) {
    return inv.responder->reject("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  // No listener is recorded here: the handler's number is handed back as the answer, and so
  // unlisten has nothing to undo.
  if (command == "listen") {
    auto handler = a.required("handler", args::read_u64);
    if (!handler) return inv.responder->reject(handler.error());
    return inv.responder->resolve(*handler);
  }
  if (command == "unlisten") return inv.responder->resolve(nullptr);
  // emit and emit_to: the page has one window, so both reach its listeners,
  // and only those: an event of the page never reaches native listeners.
  Json payload = inv.args.contains("payload") ? Json(inv.args["payload"]) : Json(nullptr);
  answer(*inv.responder, app.emit_from_page(*event, payload));
}

// Opens what `target_of` makes of the argument, or refuses the argument.
void open_with_default(const AppHandle& app, Invocation& inv, std::string_view key,
                       const std::function<std::optional<std::string>(std::string_view)>& target_of,
                       std::string_view refusal) {
  auto given = ArgReader(inv.name, inv.args).text(key);
  if (!given) return inv.responder->reject(given.error());
  auto target = target_of(*given);
  if (!target) return inv.responder->reject(std::string(refusal) + " " + *given);
  answer(*inv.responder, app.open_url(*target));
}

// A file: link for a local path, every byte outside the unreserved set and
// "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path) {
  return "file://" + url::percent_encode(path.string(), "/");
}

}  // namespace

std::optional<std::string> opener_target(const Permissions& permissions, std::string_view text) {
  // Refused before parsing, so that the outcome does not depend on how the parser treats such
  // characters.
  if (has_blank_or_control(text)) return std::nullopt;
  auto parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  std::string href = parsed->href();
  // Patterns are matched against the parsed form, and that same form is returned, so what gets
  // opened is exactly what was matched. An empty pattern list allows nothing.
  bool allowed = std::any_of(permissions.opener_urls.begin(), permissions.opener_urls.end(),
                             [&](const std::string& pattern) { return acl::glob_match(pattern, href); });
  if (!allowed) return std::nullopt;
  return href;
}

bool handle(const AppHandle& app, const AppConfig& config, Invocation& inv) {
  auto parts = acl::split_plugin_command(inv.name);
  if (!parts) return false;
  auto [plugin, command] = *parts;

  if (plugin == "app") {
    const AppIdentity& id = app.identity();
    // resolve returns nothing, so the comma form answers and returns true in one statement.
    if (command == "name") return inv.responder->resolve(id.name), true;
    if (command == "version") return inv.responder->resolve(id.version), true;
    if (command == "identifier") return inv.responder->resolve(id.identifier), true;
    return false;
  }
  if (plugin == "event") {
    // Unknown names are turned away here because event_command treats whatever is not listen or
    // unlisten as an emit.
    if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to") return false;
    event_command(app, command, inv);
    return true;
  }
  if (plugin == "window") {
    auto platform = app.platform();
    if (!platform) return false;
    auto value = platform->window_query(command);
    if (!value) return false;
    inv.responder->resolve(*value);
    return true;
  }
  if (plugin == "clipboard-manager" && command == "write_text") {
    auto text = ArgReader(inv.name, inv.args).text("text");
    if (!text) return inv.responder->reject(text.error()), true;
    auto platform = app.platform();
    answer(*inv.responder, platform ? platform->write_clipboard_text(*text) : Status(fail("no clipboard")));
    return true;
  }
  if (plugin == "opener" && command == "open_url") {
    open_with_default(
        app, inv, "url", [&](std::string_view url) { return opener_target(config.permissions, url); },
        "Not allowed to open url");
    return true;
  }
  if (plugin == "opener" && command == "reveal_item_in_dir") {
    auto path = ArgReader(inv.name, inv.args).text("path");
    if (!path) return inv.responder->reject(path.error()), true;
    std::filesystem::path p(*path);
    std::error_code ec;
    // With an error code, exists gives false instead of throwing when the path cannot be examined,
    // so such a path is refused too.
    if (!p.is_absolute() || !std::filesystem::exists(p, ec)) {
      inv.responder->reject("Not a path to an existing item: " + *path);
      return true;
    }
    answer(*inv.responder, app.open_url(file_uri(p.parent_path())));
    return true;
  }
  if (plugin == "shell" && command == "open") {
    // Checked before the argument is read, so with opening switched off every call gets the same
    // refusal.
    if (!config.shell_open) return inv.responder->reject(acl::not_allowed(inv.name)), true;
    std::regex pattern(config.shell_open_pattern);
    open_with_default(
        app, inv, "path",
        [&](std::string_view path) -> std::optional<std::string> {
          // regex_search accepts a match anywhere in the text, so a pattern meant for the whole
          // text needs its own anchors.
          if (has_blank_or_control(path) || !std::regex_search(path.begin(), path.end(), pattern)) return std::nullopt;
          return std::string(path);
        },
        "Not allowed to open path");
    return true;
  }
  return false;
}

}  // namespace tolvane::plugins
