// Deep links: which command lines carry a link of the scheme, how the link is
// announced, the desktop entry's Exec quoting and the handler registration.

#include <gtest/gtest.h>
#include <glib.h>

#include <fstream>
#include <sstream>

#include "shell/deep_link.hpp"
#include "test_support.hpp"

namespace {

using namespace tolvane;
using deep_link::link_on_command_line;

// Follows a deep link from a raw argument vector to the application's current link and its event,
// then checks the text and files that make a desktop send such links here. The command line tests
// compare normalised links, so input and result may differ in spelling. Exec quoting is checked in
// two ways: by reading the entry back through GLib, and by comparing exact escaped text.
// Registration runs on folders inside a temporary directory, first over an existing mimeapps.list,
// then again over its own result, and last on a path that can't be created.
const std::vector<std::string> kSchemes = {"io.tolvane"};

TEST(DeepLink, CommandLinesThatCarryALink) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> link;
  };
  // A link counts only when it is the single argument after the program name, so a valid link
  // followed by "more" gives nothing. The scheme needs its colon: "io.tolvane" alone is not a
  // link.
  const std::vector<Case> cases = {
      {{"tolvane", "io.tolvane:/oauth/callback?code=1&state=2"}, "io.tolvane:/oauth/callback?code=1&state=2"},
      {{"tolvane", "IO.Tolvane:/oauth/callback"}, "io.tolvane:/oauth/callback"},  // as the parser writes it
      {{"tolvane", "io.tolvane://host/a b"}, "io.tolvane://host/a%20b"},
      {{"tolvane"}, std::nullopt},
      {{"tolvane", "io.tolvane:/oauth/callback", "more"}, std::nullopt},
      {{"tolvane", "https://example.com/"}, std::nullopt},
      {{"tolvane", "not a link"}, std::nullopt},
      {{"tolvane", "io.tolvane"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // One case has an empty argv, so the size is checked before argv[1] is read.
    SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "(no argument)");
    EXPECT_EQ(link_on_command_line(c.argv, kSchemes), c.link);
  }
}

TEST(DeepLink, ALinkOnTheCommandLineBecomesCurrentAndIsAnnounced) {
  auto app = AppHandle::create({"Tolvane", "0.1.0", "io.tolvane"}, kSchemes, {1});
  std::vector<Json> seen;
  app.listen(std::string(deep_link::kNewUrlEvent), [&](const Json& payload) { seen.push_back(payload); });

  // A command line without a link of the scheme must neither set the current link nor send an
  // event.
  deep_link::handle_command_line(app, {"tolvane", "https://example.com"});
  EXPECT_FALSE(deep_link::get_current(app).has_value());
  EXPECT_TRUE(seen.empty());

  deep_link::handle_command_line(app, {"tolvane", "io.tolvane:/oauth/callback?code=x"});
  ASSERT_EQ(seen.size(), 1u);
  // The payload is a JSON array even for one link, the same shape that get_current returns as a
  // vector.
  EXPECT_EQ(seen[0], Json::array({"io.tolvane:/oauth/callback?code=x"}));
  EXPECT_EQ(deep_link::get_current(app), std::vector<std::string>{"io.tolvane:/oauth/callback?code=x"});
}

// What a desktop reads back from the Exec key: the key file's string value,
// split as a command line.
std::vector<std::string> exec_argv(const std::string& entry) {
  GKeyFile* kf = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_data(kf, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr));
  // Undoes the key file's string escapes, the outer layer. The shell parser below then removes the
  // quotes and the inner backslashes.
  gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
  // The string is a separate allocation, so it outlives the key file and needs its own g_free.
  g_key_file_free(kf);
  int argc = 0;
  gchar** argv = nullptr;
  EXPECT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
  // Copies the arguments before g_strfreev releases them.
  std::vector<std::string> out(argv, argv + argc);
  g_strfreev(argv);
  g_free(exec);
  return out;
}

TEST(DeepLink, ExecKeyQuotesTheProgramPath) {
  for (std::string path : {"/usr/bin/tolvane", "/home/a b/tolvane", "/opt/it's/$HOME/`x`/\"q\"/tolvane",
                           "/tmp/back\\slash/tolvane", "/tmp/semi;colon&amp|pipe*?#()<>~/tolvane"}) {
    SCOPED_TRACE(path);
    std::string entry = deep_link::desktop_entry("Tolvane", path, "io.tolvane");
    auto argv = exec_argv(entry);
    ASSERT_EQ(argv.size(), 2u);
    EXPECT_EQ(argv[0], path);
    // The field code has to stay outside the quotes as an argument of its own.
    EXPECT_EQ(argv[1], "%u");
  }
  // The quoting rule's own escapes, then the string escapes on top.
  EXPECT_EQ(deep_link::quote_exec_argument("/a b/t"), "\"/a b/t\"");
  // One backslash becomes two by the quoting rule, and the string escape doubles these to four.
  EXPECT_EQ(deep_link::quote_exec_argument("/a\\b"), "\"/a\\\\\\\\b\"");
  // Dollar, quote and backtick each get one backslash from quoting, which the string escape turns
  // into two.
  EXPECT_EQ(deep_link::quote_exec_argument("/a$b\"c`d"), "\"/a\\\\$b\\\\\"c\\\\`d\"");
  // Percent is doubled because Exec reads it as the start of a field code. The shell parser
  // doesn't turn %% back into %, so this can't be checked by the round trip above.
  EXPECT_EQ(deep_link::quote_exec_argument("/100%/t"), "\"/100%%/t\"");
}

// A file that can't be opened gives an empty string, so a search for expected text then fails.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DeepLink, RegistrationSetsTheDefaultHandlerAndKeepsOtherEntries) {
  test::TempDir tmp;
  // Only the config folder is made beforehand; registration has to create the applications folder
  // itself.
  deep_link::RegistrationDirs dirs{tmp.path() / "data" / "applications", tmp.path() / "config" / "mimeapps.list"};
  std::filesystem::create_directories(dirs.mimeapps.parent_path());
  std::ofstream(dirs.mimeapps) << "[Default Applications]\n"
                                  "text/html=firefox.desktop\n"
                                  "x-scheme-handler/io.tolvane=old.desktop\n"
                                  "[Added Associations]\n"
                                  "x-scheme-handler/io.tolvane=old.desktop;\n";
  ASSERT_TRUE(deep_link::register_scheme("Tolvane", "io.tolvane", "/opt/t v/tolvane", dirs).ok());

  auto entry = slurp(dirs.applications / "tolvane-handler.desktop");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/io.tolvane;\n"), std::string::npos);
  EXPECT_NE(entry.find("Exec=\"/opt/t v/tolvane\" %u\n"), std::string::npos);
  auto mime = slurp(dirs.mimeapps);
  EXPECT_NE(mime.find("text/html=firefox.desktop"), std::string::npos);
  // The newline right after the name tells the replaced default apart from the added association,
  // where the old handler stays in the list behind the new one.
  EXPECT_NE(mime.find("x-scheme-handler/io.tolvane=tolvane-handler.desktop\n"), std::string::npos);
  EXPECT_NE(mime.find("x-scheme-handler/io.tolvane=tolvane-handler.desktop;old.desktop;"), std::string::npos);

  // A second registration finds nothing to change.
  auto before = std::filesystem::last_write_time(dirs.mimeapps);
  ASSERT_TRUE(deep_link::register_scheme("Tolvane", "io.tolvane", "/opt/t v/tolvane", dirs).ok());
  // An unchanged time shows that the file wasn't rewritten, and the equal text that the handler
  // wasn't listed twice.
  EXPECT_EQ(std::filesystem::last_write_time(dirs.mimeapps), before);
  EXPECT_EQ(slurp(dirs.mimeapps), mime);

  // A file where the applications folder should be makes it fail with a text.
  deep_link::RegistrationDirs blocked{tmp.path() / "config" / "mimeapps.list" / "applications", dirs.mimeapps};
  // The parent of this applications path is by now a regular file, so no folder can be made below
  // it.
  auto failed = deep_link::register_scheme("Tolvane", "io.tolvane", "/opt/t", blocked);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("applications"), std::string::npos) << failed.error();
}

}  // namespace
