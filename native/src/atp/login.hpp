#pragma once
// Links of the io.tolvane: scheme reach the login code here: at start-up for
// a link that launched the program and later for every link that a second
// start hands over.

#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace tolvane::oauth {

// The login redirect's prefix.
inline constexpr std::string_view kCallbackPrefix = "io.tolvane:/oauth/callback";

// The log line for one link: its text cut before the first "?" (so no query
// parameter is ever logged) and what happens to it.
std::string link_received_line(std::string_view link);

// Writes one line per link to standard output. Finishing the login from a
// redirect link belongs to the account code, which this program does not
// have yet; until it does, redirect links are only logged.
void handle_urls(const AppHandle& app, const std::vector<std::string>& links);

}  // namespace tolvane::oauth
