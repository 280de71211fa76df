#pragma once
// The commands of the shell and its plugins that the page may call (after
// the permission table has allowed them): application and window queries,
// events, the clipboard, the opener and the shell's open.

#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/app_config.hpp"
#include "shell/invoke.hpp"

namespace tolvane::plugins {

// Runs a plugin command on the main thread and answers it. False when the
// shell has no such command (the invocation is left unanswered).
bool handle(const AppHandle& app, const AppConfig& config, Invocation& invocation);

// What the opener opens for a link: the link as the URL parser writes it
// back, when that matches one of the configured patterns ("https://*", ...);
// nullopt for anything else, white space and control characters included.
std::optional<std::string> opener_target(const Permissions& permissions, std::string_view url);

}  // namespace tolvane::plugins
