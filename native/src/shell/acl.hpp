#pragma once
// The page's permission table for commands of the shell and its plugins,
// which the bridge sends as "plugin:{plugin}|{command}".

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/app_config.hpp"

namespace tolvane::acl {

inline constexpr std::string_view kPluginPrefix = "plugin:";

bool is_plugin_command(std::string_view name);
// "plugin:{plugin}|{command}" as its two parts; nullopt for any other form.
std::optional<std::pair<std::string_view, std::string_view>> split_plugin_command(std::string_view name);

// Whether the table allows the plugin command in the window with that label.
bool allowed(const Permissions& permissions, std::string_view name, std::string_view window_label);

// '*' stands for any run of characters, everything else for itself.
bool glob_match(std::string_view pattern, std::string_view text);

std::string not_allowed(std::string_view name);
std::string not_found(std::string_view name);

}  // namespace tolvane::acl
