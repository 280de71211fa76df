#pragma once
// The commands of the shell and its plugins that the page may call (after
// the permission table has allowed them): application and window queries,
// events, the clipboard, the opener and the shell's open.

#include "app.hpp"
#include "app_config.hpp"
#include "invoke.hpp"

namespace tolvane::plugins {

// Runs a plugin command on the main thread and answers it. False when the
// shell has no such command (the invocation is left unanswered).
bool handle(const AppHandle& app, const AppConfig& config, Invocation& invocation);

// Whether the opener may open this link: one of the configured patterns
// ("https://*", ...) and no white space or control characters.
bool opener_may_open(const Permissions& permissions, std::string_view url);

}  // namespace tolvane::plugins
