// The configuration file that the build embeds: identity, window, security
// policy, page files and permissions, read by the same code as at start-up.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/acl.hpp"
#include "shell/app_config.hpp"

namespace {

using namespace tolvane;

// The real configuration is read from the source tree, parsed by config() and compared with values
// written out here, so an edit to the JSON file usually needs the matching edit in these tests.
// The permission test goes one step further and puts the parsed table through acl::allowed. The
// last two tests leave the good path: one parses small broken texts, the other gives build_context
// the real text with an empty file table and then a wrong icon size. A file that cannot be opened
// reads as empty text.
std::string read_config_file() {
  auto path = std::filesystem::path(TOLVANE_SOURCE_DIR) / "native/tolvane.conf.json";
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A function that returns a value cannot use ASSERT, so a parse error is recorded with EXPECT and
// a default AppConfig is handed back for the caller to go on with.
AppConfig config() {
  auto c = parse_app_config(read_config_file());
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
  return c.ok() ? *c : AppConfig{};
}

TEST(AppConfig, IdentityAndWindow) {
  auto c = config();
  EXPECT_EQ(c.identity.name, "Tolvane");
  EXPECT_EQ(c.identity.version, "0.1.0");
  EXPECT_EQ(c.identity.identifier, "io.tolvane");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Tolvane");
  EXPECT_EQ(c.window.width, 800);
  EXPECT_EQ(c.window.height, 600);
  EXPECT_EQ(c.window.url, "index.html");
  EXPECT_TRUE(c.global_bridge);
  EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"io.tolvane"});
  // Only the first icon is pinned, so others may be added behind it.
  EXPECT_EQ(c.icons.front(), "icons/32x32.png");
}

TEST(AppConfig, ExactlyThePagesFiles) {
  // Vectors compare in order: a new page file has to be entered here at the same position as in
  // the configuration.
  const std::vector<std::string> keys = {
      "/index.html", "/styles.css", "/js/app.js", "/js/header.js", "/js/services.js", "/js/schema.js",
      "/js/utils.js", "/js/links.js", "/js/cards.js", "/js/semantic.js", "/js/tabs/feed.js",
      "/js/tabs/subscriptions.js", "/js/tabs/nextHop.js", "/js/tabs/rate.js", "/js/tabs/algo.js",
      "/js/tabs/data.js", "/img/logo.svg", "/img/logo_middle.svg", "/img/logo_thick.svg", "/img/logo_green.svg",
      "/img/logo_green_middle.svg", "/img/logo_green_thick.svg"};
  EXPECT_EQ(config().frontend_files, keys);
}

TEST(AppConfig, SecurityPolicy) {
  const std::string csp = config().csp;
  auto directives = std::vector<std::string>{};
  for (std::size_t start = 0;;) {
    auto end = csp.find("; ", start);
    // In the last round end is npos, and the huge length is cut by substr to what remains of the
    // text. For "a; b" the rounds give "a" (start 0, end 1) and then "b" (start 3).
    directives.push_back(csp.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  // ASSERT, because the fixed indexes below would run past the end of a shorter list.
  ASSERT_EQ(directives.size(), 6u);
  EXPECT_EQ(directives[0], "default-src 'self'");
  EXPECT_EQ(directives[1], "img-src 'self' https: data: blob:");
  EXPECT_EQ(directives[2], "script-src 'self' 'unsafe-inline' 'unsafe-eval'");
  EXPECT_EQ(directives[3], "style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(directives[5], "connect-src 'self' https: wss:");
  // "frame-src 'self'" and 21 https origins, the encyclopedia as a wildcard.
  std::istringstream frame(directives[4]);
  std::vector<std::string> words{std::istream_iterator<std::string>(frame), {}};
  ASSERT_EQ(words.size(), 23u);
  EXPECT_EQ(words[0], "frame-src");
  EXPECT_EQ(words[1], "'self'");
  // rfind with position 0 can match only at the very start, so this is a prefix test that does not
  // search the rest of the word.
  for (std::size_t i = 2; i < words.size(); ++i) EXPECT_EQ(words[i].rfind("https://", 0), 0u) << words[i];
  // Index 12 is the eleventh origin, after the two leading words. Adding or removing an origin
  // before it moves the wildcard and fails this line.
  EXPECT_EQ(words[12].rfind("https://*.", 0), 0u);
}

TEST(AppConfig, PermissionTable) {
  auto c = config();
  const auto& p = c.permissions;
  struct Case {
    std::string name;
    bool allowed;
  };
  // A name passes only if both its plugin and its command are granted: write_text does not bring
  // read_text with it. Names without a "|", with an empty plugin or without the plugin prefix are
  // refused too, so a program command such as post_rating gets no permission from this table.
  for (const Case& k : std::vector<Case>{{"plugin:event|listen", true},
                                         {"plugin:event|emit", true},
                                         {"plugin:app|version", true},
                                         {"plugin:clipboard-manager|write_text", true},
                                         {"plugin:clipboard-manager|read_text", false},
                                         {"plugin:clipboard-manager|write_image", false},
                                         {"plugin:opener|open_url", true},
                                         {"plugin:opener|open_path", false},
                                         {"plugin:shell|open", true},
                                         {"plugin:shell|execute", false},
                                         {"plugin:shell|spawn", false},
                                         {"plugin:deep-link|get_current", false},
                                         {"plugin:deep-link|register", false},
                                         {"plugin:window|close", false},
                                         {"plugin:window|set_title", false},
                                         {"plugin:event", false},
                                         {"plugin:|listen", false},
                                         {"post_rating", false}}) {
    EXPECT_EQ(acl::allowed(p, k.name, "main"), k.allowed) << k.name;
  }
  // The grant belongs to the window as well: the same command passes for "main" above.
  EXPECT_FALSE(acl::allowed(p, "plugin:event|listen", "other"));
  EXPECT_EQ(p.opener_urls, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(AppConfig, RefusesBrokenConfigurations) {
  EXPECT_FALSE(parse_app_config("[]").ok());
  EXPECT_FALSE(parse_app_config("{").ok());
  auto missing_window = parse_app_config(R"({"productName":"T","version":"1","identifier":"a.b"})");
  ASSERT_FALSE(missing_window.ok());
  // Searching for the path alone leaves the rest of the message free to change.
  EXPECT_NE(missing_window.error().find("app.windows"), std::string::npos);
}

TEST(AppConfig, ContextNeedsEveryPageFileAndAnIcon) {
  std::string text = read_config_file();
  std::vector<std::uint8_t> icon(32 * 32 * 4);
  // The empty braces are the table of embedded files, so the lookup fails at the first page file,
  // /index.html.
  generated::ContextData data{text, icon, 32, 32, {}};
  auto ctx = build_context(data);
  ASSERT_FALSE(ctx.ok());
  EXPECT_EQ(ctx.error(), "the page file /index.html is not embedded");
  // The page files are still missing here, yet the icon error is the one reported: the icon is
  // checked first.
  data.icon_width = 16;
  EXPECT_EQ(build_context(data).error(), "the window icon must be 32 by 32 RGBA");
}

}  // namespace
