#pragma once
// The application context: the configuration fixed at build time
// (native/tolvane.conf.json), the window icon and the page's embedded files.
// The build generates the raw data (generated_context.hpp); build_context
// reads and checks it once at start.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "platform/result.hpp"

namespace tolvane {

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  std::string url;  // a page file, relative to the page's root
};

// What the page may call of the shell and its plugins.
struct Permissions {
  std::vector<std::string> windows;                          // window labels the table applies to
  std::map<std::string, std::vector<std::string>> allow;     // plugin -> commands
  std::vector<std::string> opener_urls;                      // patterns open_url may open ("https://*")
};

struct AppConfig {
  AppIdentity identity;
  WindowConfig window;
  std::string csp;  // the directives joined by "; "
  bool global_bridge = false;
  std::vector<std::string> frontend_files;
  std::vector<std::string> icons;
  std::vector<std::string> deep_link_schemes;
  bool shell_open = false;
  std::string shell_open_pattern;
  Permissions permissions;
};

// Reads the configuration file's text. The error names what is wrong.
Result<AppConfig> parse_app_config(std::string_view json_text);

namespace generated {
// The build's output: the configuration's text, the window icon as raw RGBA
// and the compressed page files.
struct ContextData {
  std::string_view config_json;
  std::span<const std::uint8_t> icon_rgba;
  unsigned icon_width = 0;
  unsigned icon_height = 0;
  assets::Table assets;
};

// Defined by the build's generated source, which only the program links.
const ContextData& context();
}  // namespace generated

struct Context {
  AppConfig config;
  std::span<const std::uint8_t> icon_rgba;
  unsigned icon_width = 0;
  unsigned icon_height = 0;
  assets::Table assets;
};

// Checks the generated data: the configuration reads, the icon is 32 by 32
// RGBA, and every configured page file is in the table.
Result<Context> build_context(const generated::ContextData& data);

}  // namespace tolvane
