/*
 * Carries links of the program's URL schemes from a command line into the app handle, and
 * registers a scheme with the desktop. The two halves meet in the desktop entry: its Exec line
 * starts the program with a single link as argument, which is the form that link_on_command_line
 * accepts. Registration finds the directories and the program's own path first, then writes the
 * entry and last the list of default handlers.
 */
#include "shell/deep_link.hpp"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "shell/paths.hpp"
#include "platform/url.hpp"

namespace tolvane::deep_link {

namespace {

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
struct KeyFileDeleter {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;
using KeyFile = std::unique_ptr<GKeyFile, KeyFileDeleter>;
using GErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // above 7F would have as signed char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return std::nullopt;
  std::string out(contents, length);
  g_free(contents);
  return out;
}

// Writes the file (through a temporary sibling and a rename) unless it
// already holds exactly this content.
Status write_if_changed(const std::filesystem::path& path, const std::string& content) {
  // A file that is missing or unreadable gives nullopt, which equals no content, so the write goes
  // ahead.
  if (read_file(path) == content) return {};
  if (auto made = paths::create_dir_all(path.parent_path()); !made) return made;
  GError* raw = nullptr;
  if (!g_file_set_contents(path.c_str(), content.data(), static_cast<gssize>(content.size()), &raw)) {
    // Takes ownership of the GError; its message is copied into the result before the error is
    // freed.
    GErrorPtr error(raw);
    return fail("Couldn't write " + path.string() + ": " + error->message);
  }
  return {};
}

Result<std::string> executable_path() {
  std::error_code ec;
  // The kernel's link gives an absolute path, which the desktop entry needs; argv[0] may be
  // relative or a bare command name.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("Couldn't find the program's own path: " + ec.message());
  return path.string();
}

}  // namespace

std::optional<std::string> link_on_command_line(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& schemes) {
  // Counts the program path too, so 2 means exactly one argument. With an extra option beside the
  // link, the command line counts as having none.
  if (argv.size() != 2) return std::nullopt;
  auto parsed = url::parse(argv[1]);
  if (!parsed) return std::nullopt;
  if (std::find(schemes.begin(), schemes.end(), parsed->scheme()) == schemes.end()) return std::nullopt;
  return parsed->href();
}

void handle_command_line(const AppHandle& app, const std::vector<std::string>& argv) {
  auto link = link_on_command_line(argv, app.deep_link_schemes());
  if (!link) return;
  // The list is replaced before the event goes out, so that a listener calling get_current can
  // find the new link. A command line without a link leaves the earlier list alone.
  app.set_current_links({*link});
  (void)app.emit(kNewUrlEvent, Json::array({*link}));
}

std::optional<std::vector<std::string>> get_current(const AppHandle& app) { return app.current_links(); }

std::string quote_exec_argument(std::string_view path) {
  // Quoting rule of the Exec key.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The general escapes of a string value, applied on top.
  std::string value;
  // Runs after the quoting is complete, so it also doubles the backslashes added there: /a$b
  // becomes "/a\$b" in the first pass and "/a\\$b" in this one. A reader undoes the two layers in
  // reverse order.
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::string desktop_entry(std::string_view product_name, std::string_view executable, std::string_view scheme) {
  std::string name(product_name);
  // A line break in the name would end the Name line and let the rest be read as a key of its own.
  std::replace_if(name.begin(), name.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  // The %u stands outside the quoted path because field codes are not allowed inside quotes; the
  // desktop replaces it with one URL.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + name + "\n"
         "Exec=" + quote_exec_argument(executable) + " %u\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=x-scheme-handler/" + std::string(scheme) + ";\n";
}

Result<RegistrationDirs> registration_dirs() {
  auto inputs = paths::current_inputs();
  auto data = paths::data_home(inputs);
  if (!data) return fail(data.error());
  std::filesystem::path config;
  const char* xdg_config = std::getenv("XDG_CONFIG_HOME");
  // An unset, empty or relative value is ignored in favour of .config below the home directory, as
  // the base directory convention asks.
  if (xdg_config != nullptr && std::filesystem::path(xdg_config).is_absolute()) {
    config = xdg_config;
  } else {
    auto home = inputs.home ? inputs.home : inputs.passwd_home;
    if (!home) return fail("no home directory for the desktop's settings");
    config = std::filesystem::path(*home) / ".config";
  }
  return RegistrationDirs{*data / "applications", config / "mimeapps.list"};
}

Status register_scheme(std::string_view product_name, std::string_view scheme, const std::string& executable,
                       const RegistrationDirs& dirs) {
  std::string file_name = lower(product_name) + "-handler.desktop";
  // The entry is written before mimeapps.list names it, so a failure here leaves no default
  // pointing at a missing file.
  if (auto written = write_if_changed(dirs.applications / file_name,
                                      desktop_entry(product_name, executable, scheme));
      !written) {
    return written;
  }

  KeyFile mime(g_key_file_new());
  GError* raw = nullptr;
  if (!g_key_file_load_from_file(mime.get(), dirs.mimeapps.c_str(), G_KEY_FILE_KEEP_COMMENTS, &raw)) {
    GErrorPtr error(raw);
    // Only a missing file is accepted, and the empty key file is then filled from scratch. Any
    // other failure stops here, because going on would replace the user's settings with just our
    // own entries.
    bool missing = g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT);
    if (!missing) return fail("Couldn't read " + dirs.mimeapps.string() + ": " + error->message);
  }
  std::string type = "x-scheme-handler/" + std::string(scheme);
  g_key_file_set_string(mime.get(), "Default Applications", type.c_str(), file_name.c_str());
  // Keep any other handler the user added, with ours first.
  std::string added = file_name + ";";
  // With our file x.desktop, an old value "a.desktop;x.desktop;" becomes "x.desktop;a.desktop;".
  // Skipping our own name prevents duplicates, so a second run yields the same text, and skipping
  // empty pieces drops the one after the last semicolon.
  if (GString_ old{g_key_file_get_string(mime.get(), "Added Associations", type.c_str(), nullptr)}) {
    gchar** items = g_strsplit(old.get(), ";", -1);
    for (gchar** it = items; *it != nullptr; ++it) {
      if (**it != '\0' && file_name != *it) added += std::string(*it) + ";";
    }
    g_strfreev(items);
  }
  g_key_file_set_string(mime.get(), "Added Associations", type.c_str(), added.c_str());
  gsize length = 0;
  GString_ data{g_key_file_to_data(mime.get(), &length, nullptr)};
  return write_if_changed(dirs.mimeapps, std::string(data.get(), length));
}

Status register_schemes(const AppHandle& app) {
  auto dirs = registration_dirs();
  if (!dirs) return fail(dirs.error());
  auto executable = executable_path();
  if (!executable) return fail(executable.error());
  // Directories and executable are settled before the loop, so a failure there writes nothing. The
  // first scheme that fails ends the loop with its error.
  for (const auto& scheme : app.deep_link_schemes()) {
    if (auto done = register_scheme(app.identity().name, scheme, *executable, *dirs); !done) return done;
  }
  return {};
}

}  // namespace tolvane::deep_link
