// The asset server: which embedded file answers a request path, with what
// content type, and whether the security policy goes with it.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "shell/assets.hpp"

namespace {

using namespace tolvane::assets;

// A small page: the fixture's table holds these files, compressed like the
// build compresses the real ones.
class AssetFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    add("/index.html", "<!doctype html><title>index</title>");
    add("/about.html", "<p>about</p>");
    add("/docs/index.html", "<p>docs</p>");
    add("/styles.css", "body{}");
    add("/js/app.js", "export {};");
    add("/js/my file.js", "// spaced");
    add("/img/logo.svg", "<svg/>");
    add("/\xEF\xBF\xBD.html", "replacement");  // "/<U+FFFD>.html"
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      table_.push_back(Entry{keys_[i], {reinterpret_cast<const std::uint8_t*>(packed_[i].data()), packed_[i].size()}});
    }
  }
  void add(std::string key, std::string body) {
    keys_.push_back(std::move(key));
    packed_.push_back(brotli_compress(body));
  }
  Served serve_ok(std::string_view path) {
    auto s = serve(table_, path);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
    return s.ok() ? std::move(*s) : Served{};
  }

  std::vector<std::string> keys_, packed_;
  std::vector<Entry> table_;
};

TEST_F(AssetFixture, PathsAndFallbacks) {
  struct Case {
    std::string path, key;
  };
  const std::vector<Case> cases = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/js/app.js", "/js/app.js"},
      {"/about", "/about.html"},            // key + ".html"
      {"/docs", "/docs/index.html"},        // key + "/index.html"
      {"/docs/", "/index.html"},            // "/docs/.html", "/docs//index.html" miss
      {"/js/app", "/index.html"},           // a script without its extension is not guessed
      {"/missing.css", "/index.html"},
      {"/js/my%20file.js", "/js/my file.js"},
      {"%2Fstyles.css", "/styles.css"},    // decoded before the leading "/" is dropped
      {"//styles.css", "/index.html"},      // only one leading "/" goes
      {"/%FF.html", "/\xEF\xBF\xBD.html"},  // invalid UTF-8 becomes U+FFFD
      {"/%E2%82.html", "/\xEF\xBF\xBD.html"},  // a cut-off sequence is one replacement
      {"/%zz.css", "/index.html"},          // not an escape: stays as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("path: \"" + c.path + "\"");
    EXPECT_EQ(serve_ok(c.path).key, c.key);
  }
}

TEST_F(AssetFixture, ContentTypesAndPolicyFlag) {
  struct Case {
    std::string path;
    std::string_view type;
    bool html;
  };
  for (const Case& c : std::vector<Case>{{"/", "text/html", true},
                                         {"/about", "text/html", true},
                                         {"/styles.css", "text/css", false},
                                         {"/js/app.js", "text/javascript", false},
                                         {"/img/logo.svg", "image/svg+xml", false}}) {
    SCOPED_TRACE(c.path);
    auto s = serve_ok(c.path);
    EXPECT_EQ(s.content_type, c.type);
    EXPECT_EQ(s.is_html, c.html);
  }
  EXPECT_EQ(serve_ok("/docs").bytes, "<p>docs</p>");
}

TEST(Assets, TableWithoutIndexFailsInsteadOfGuessing) {
  std::string packed = brotli_compress("x");
  Entry only{"/a.js", {reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size()}};
  EXPECT_FALSE(serve(std::span<const Entry>(&only, 1), "/b.js").ok());
  EXPECT_TRUE(serve(std::span<const Entry>(&only, 1), "/a.js").ok());
}

TEST(Assets, PercentDecodingKeepsValidUtf8) {
  EXPECT_EQ(percent_decode_path("/caf%C3%A9"), "/caf\xC3\xA9");
  EXPECT_EQ(percent_decode_path("/%ED%A0%80"), "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate is not UTF-8
  EXPECT_EQ(percent_decode_path("/100%"), "/100%");
  EXPECT_EQ(percent_decode_path("/%4"), "/%4");
}

TEST(Assets, BrotliRoundTrip) {
  std::mt19937 rng(7);
  std::string binary(200000, '\0');
  for (auto& c : binary) c = static_cast<char>(rng());
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + " of the page\n";
  for (const std::string& original : {std::string(), text, binary}) {
    std::string packed = brotli_compress(original);
    auto back = brotli_decompress({reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size()});
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, original);
  }
  std::string packed = brotli_compress(text);
  auto cut = brotli_decompress({reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size() / 2});
  EXPECT_FALSE(cut.ok());
  std::string junk = "not brotli at all";
  EXPECT_FALSE(brotli_decompress({reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()}).ok());
}

}  // namespace
