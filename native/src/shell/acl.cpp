/*
 * Decides whether a plugin command may run by splitting its name and looking both parts up in the
 * permission table. A name that does not split, an unlisted window or a missing entry all end in
 * refusal. Glob matching stands apart: the table lookup compares whole strings and does not use
 * it.
 */
#include "shell/acl.hpp"

#include <algorithm>

namespace tolvane::acl {

bool is_plugin_command(std::string_view name) { return name.substr(0, kPluginPrefix.size()) == kPluginPrefix; }

std::optional<std::pair<std::string_view, std::string_view>> split_plugin_command(std::string_view name) {
  if (!is_plugin_command(name)) return std::nullopt;
  std::string_view rest = name.substr(kPluginPrefix.size());
  std::size_t bar = rest.find('|');
  // The first bar splits, so "plugin:a|b|c" gives "a" and "b|c". Both views point into the text of
  // `name` and must not outlive it.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
  return std::pair{rest.substr(0, bar), rest.substr(bar + 1)};
}

bool allowed(const Permissions& permissions, std::string_view name, std::string_view window_label) {
  auto parts = split_plugin_command(name);
  if (!parts) return false;
  const auto& windows = permissions.windows;
  if (std::find(windows.begin(), windows.end(), window_label) == windows.end()) return false;
  auto it = permissions.allow.find(std::string(parts->first));
  if (it == permissions.allow.end()) return false;
  return std::find(it->second.begin(), it->second.end(), parts->second) != it->second.end();
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with back-tracking to the last '*'.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Let the last star take one more character and retry: "a*bc" on "abbc" fails at the second
      // b with mark 1, resumes at t = 2 and matches.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string not_allowed(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }
std::string not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace tolvane::acl
