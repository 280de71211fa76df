/*
 * Turns the configuration text into typed settings, then checks them against the embedded icon and
 * page files. A small reader walks dotted paths and remembers only the first error, so parsing
 * runs on with empty values and the result is judged once at the end. The context is built only
 * from a configuration that passed, and it keeps a view of the icon bytes, so the generated data
 * must outlive it.
 */
#include "shell/app_config.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tolvane {

namespace {

using OJson = nlohmann::ordered_json;

// Walks the configuration with paths in its error texts.
class Reader {
 public:
  explicit Reader(const OJson& root) : root_(root) {}

  // Follows one object key per dotted part: "app.security.csp" takes three steps from the root.
  // The pointer it returns lies inside the root document, which must outlive it. A missing step
  // records the full path, not just the part that failed.
  const OJson* at(std::string_view path) {
    const OJson* node = &root_;
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t dot = path.find('.', start);
      std::string part(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      // This test must come before the lookup below, because indexing a const JSON object with an
      // absent key is undefined.
      if (!node->is_object() || !node->contains(part)) {
        set_error("missing " + std::string(path));
        return nullptr;
      }
      node = &(*node)[part];
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return node;
  }

  std::string text(std::string_view path) {
    const OJson* n = at(path);
    if (n == nullptr) return {};
    if (!n->is_string()) {
      set_error(std::string(path) + " must be a string");
      return {};
    }
    return n->get<std::string>();
  }

  std::vector<std::string> texts(const OJson& n, std::string_view path) {
    std::vector<std::string> out;
    if (!n.is_array()) {
      set_error(std::string(path) + " must be a list of strings");
      return out;
    }
    for (const auto& item : n) {
      if (!item.is_string()) {
        set_error(std::string(path) + " must be a list of strings");
        // One bad item discards the whole list, so no caller sees a partly read one.
        return {};
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  std::vector<std::string> texts(std::string_view path) {
    const OJson* n = at(path);
    return n == nullptr ? std::vector<std::string>{} : texts(*n, path);
  }

  void set_error(std::string e) {
    // Later errors are often consequences of the first, so only the first is kept.
    if (error_.empty()) error_ = std::move(e);
  }
  const std::string& error() const { return error_; }

 private:
  const OJson& root_;
  std::string error_;
};

// The directives in file order, each "name value", joined by "; ". A value
// may be a text or a list of sources joined by blanks.
std::string join_csp(const OJson& csp, Reader& r) {
  std::string out;
  if (!csp.is_object()) {
    r.set_error("app.security.csp must be an object of directives");
    return out;
  }
  // The ordered JSON type keeps the file's order here. For example, a "default-src" of "'self'"
  // and an "img-src" list of "'self'" and "data:" give "default-src 'self'; img-src 'self' data:".
  for (const auto& [name, value] : csp.items()) {
    std::string sources;
    if (value.is_string()) {
      sources = value.get<std::string>();
    } else {
      for (const auto& s : r.texts(value, "app.security.csp." + name)) {
        if (!sources.empty()) sources += ' ';
        sources += s;
      }
    }
    if (!out.empty()) out += "; ";
    out += name + " " + sources;
  }
  return out;
}

}  // namespace

Result<AppConfig> parse_app_config(std::string_view json_text) {
  // With exceptions switched off, malformed text yields a discarded value, which the next line
  // turns into an ordinary failure.
  OJson root = OJson::parse(json_text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return fail("the configuration is not a JSON object");
  Reader r(root);
  AppConfig c;
  c.identity.name = r.text("productName");
  c.identity.version = r.text("version");
  c.identity.identifier = r.text("identifier");

  if (const OJson* windows = r.at("app.windows")) {
    // The size is tested before element 0 is touched, so an empty list is reported rather than
    // read.
    if (!windows->is_array() || windows->size() != 1 || !(*windows)[0].is_object()) {
      r.set_error("app.windows must list exactly one window");
    } else {
      const OJson& w = (*windows)[0];
      // An absent key takes the default given here, and the check below then refuses an empty
      // label or url or a size of 0. The title is not checked and may stay empty.
      c.window.label = w.value("label", "");
      c.window.title = w.value("title", "");
      c.window.width = w.value("width", 0);
      c.window.height = w.value("height", 0);
      c.window.url = w.value("url", "");
      if (c.window.label.empty() || c.window.width <= 0 || c.window.height <= 0 || c.window.url.empty()) {
        r.set_error("app.windows[0] needs a label, a size and a url");
      }
    }
  }
  if (const OJson* csp = r.at("app.security.csp")) c.csp = join_csp(*csp, r);
  // The key must be present, but a value that is not a boolean reads as false instead of raising
  // an error. The same holds for plugins.shell.open below.
  if (const OJson* bridge = r.at("app.withGlobalBridge")) c.global_bridge = bridge->is_boolean() && bridge->get<bool>();

  c.frontend_files = r.texts("frontendFiles");
  c.icons = r.texts("bundle.icon");
  c.deep_link_schemes = r.texts("plugins.deep-link.desktop.schemes");
  if (const OJson* open = r.at("plugins.shell.open")) c.shell_open = open->is_boolean() && open->get<bool>();
  // Fixed in the code rather than read from the file, and set even when `shell_open` is false.
  c.shell_open_pattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

  c.permissions.windows = r.texts("permissions.windows");
  c.permissions.opener_urls = r.texts("permissions.openerUrls");
  if (const OJson* allow = r.at("permissions.allow")) {
    if (!allow->is_object()) {
      r.set_error("permissions.allow must be an object");
    } else {
      for (const auto& [plugin, commands] : allow->items()) {
        // A plugin with an empty list gets an entry that allows no command, the same outcome as
        // having no entry.
        c.permissions.allow[plugin] = r.texts(commands, "permissions.allow." + plugin);
      }
    }
  }

  // Must precede the emptiness checks: a missing productName also leaves the name empty, and would
  // otherwise be reported as an empty identity instead of by its path.
  if (!r.error().empty()) return fail("configuration: " + r.error());
  if (c.identity.name.empty() || c.identity.identifier.empty()) return fail("configuration: empty identity");
  if (c.frontend_files.empty()) return fail("configuration: no page files");
  if (c.icons.empty()) return fail("configuration: no icons");
  return c;
}

Result<Context> build_context(const generated::ContextData& data) {
  auto config = parse_app_config(data.config_json);
  if (!config) return fail(config.error());
  // Four bytes for each pixel make 32 * 32 * 4 = 4096 bytes. The size is checked as well as the
  // dimensions, so code that trusts the dimensions cannot read past the data.
  if (data.icon_width != 32 || data.icon_height != 32 || data.icon_rgba.size() != 32u * 32u * 4u) {
    return fail("the window icon must be 32 by 32 RGBA");
  }
  // Keys must match exactly. The first configured file without an entry ends the start with its
  // name in the error, instead of a page that fails to load later.
  for (const auto& key : config->frontend_files) {
    bool present = std::any_of(data.assets.begin(), data.assets.end(),
                               [&](const assets::Entry& e) { return e.key == key; });
    if (!present) return fail("the page file " + key + " is not embedded");
  }
  Context ctx;
  ctx.config = std::move(*config);
  ctx.icon_rgba = data.icon_rgba;
  ctx.icon_width = data.icon_width;
  ctx.icon_height = data.icon_height;
  ctx.assets = data.assets;
  return ctx;
}

}  // namespace tolvane
