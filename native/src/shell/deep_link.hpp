#pragma once
// The deep-link plugin: links of the program's URL scheme (io.tolvane:) on a
// command line, the current link list, the event "deep-link://new-url", and
// the scheme's registration with the desktop (a desktop entry that handles
// the scheme's MIME type, set as its default handler).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "platform/result.hpp"

namespace tolvane::deep_link {

inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

// The link a command line carries: only when it has exactly one argument
// after the program path and that argument parses as a link of one of the
// schemes; the link's text as the parser writes it back.
std::optional<std::string> link_on_command_line(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& schemes);

// Keeps the link of a command line as the current link list and announces it
// with "deep-link://new-url" (payload: the list). Nothing for a command line
// without a link.
void handle_command_line(const AppHandle& app, const std::vector<std::string>& argv);

// The links that the current link list holds (the launch link at start).
std::optional<std::vector<std::string>> get_current(const AppHandle& app);

// Quotes a program path for a desktop entry's Exec key: always in double
// quotes, with `"`, '`', '$' and '\' escaped by a backslash and '%' doubled;
// then escaped again as a key-file string value (so '\' becomes "\\").
std::string quote_exec_argument(std::string_view path);

// The desktop entry that opens links of the scheme with the program.
std::string desktop_entry(std::string_view product_name, std::string_view executable, std::string_view scheme);

struct RegistrationDirs {
  std::filesystem::path applications;  // {data home}/applications
  std::filesystem::path mimeapps;      // {config home}/mimeapps.list
};
Result<RegistrationDirs> registration_dirs();

// Writes the desktop entry (file name "{product}-handler.desktop", lower
// case) and makes it the default handler of x-scheme-handler/{scheme} in
// mimeapps.list. Files whose content would not change are left alone.
Status register_scheme(std::string_view product_name, std::string_view scheme, const std::string& executable,
                       const RegistrationDirs& dirs);
// The same for the running program and every configured scheme.
Status register_schemes(const AppHandle& app);

}  // namespace tolvane::deep_link
