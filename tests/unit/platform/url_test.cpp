#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "test_support.hpp"

namespace tolvane::url {
namespace {

using nlohmann::json;

// The web-platform-tests URL data (urltestdata.json, toascii.json), read
// from the shared test data at test time.
std::optional<json> load_wpt(const std::string& name) {
  const auto shared = test::shared_dir();
  if (!shared) return std::nullopt;
  std::ifstream file(*shared / "testdata" / "wpt-url" / name);
  if (!file) return std::nullopt;
  return json::parse(file);
}

#define LOAD_WPT_OR_SKIP(var, name)                                                            \
  const auto var = load_wpt(name);                                                             \
  if (!var) GTEST_SKIP() << "testdata/wpt-url/" name " is not in the shared folder beside the " \
                            "project; the URL conformance tests need it"

// Cases of urltestdata.json that depend on a document encoding other than
// UTF-8 (input, reason). This parser always encodes queries as UTF-8, which
// is what every case of the file expects, so the list is empty.
const std::vector<std::pair<std::string, std::string>> kNonUtf8Cases = {};

bool is_non_utf8_case(const std::string& input) {
  for (const auto& [skipped, reason] : kNonUtf8Cases) {
    if (skipped == input) return true;
  }
  return false;
}

TEST(UrlConformance, UrlTestData) {
  LOAD_WPT_OR_SKIP(cases, "urltestdata.json");
  int checked = 0;
  for (const json& c : *cases) {
    if (!c.is_object()) continue;  // the file's comments
    const std::string input = c["input"];
    if (is_non_utf8_case(input)) continue;
    SCOPED_TRACE("input: " + input + (c["base"].is_string() ? " base: " + c["base"].get<std::string>() : ""));
    ++checked;

    std::optional<Result<Url>> base;
    if (c["base"].is_string()) {
      base.emplace(parse(c["base"].get<std::string>()));
      if (!base->ok()) {
        ADD_FAILURE() << "base does not parse";
        continue;
      }
    }
    const auto url = parse(input, base ? &base->value() : nullptr);
    if (c.value("failure", false)) {
      EXPECT_FALSE(url.ok()) << "parsed as " << url->href();
      continue;
    }
    if (!url.ok()) {
      ADD_FAILURE() << url.error();
      continue;
    }
    EXPECT_EQ(url->href(), c["href"]);
    EXPECT_EQ(url->protocol(), c["protocol"]);
    EXPECT_EQ(url->username(), c["username"]);
    EXPECT_EQ(url->password(), c["password"]);
    EXPECT_EQ(url->host(), c["host"]);
    EXPECT_EQ(url->hostname(), c["hostname"]);
    EXPECT_EQ(url->port(), c["port"]);
    EXPECT_EQ(url->pathname(), c["pathname"]);
    EXPECT_EQ(url->search(), c["search"]);
    EXPECT_EQ(url->hash(), c["hash"]);
    if (c.contains("origin")) EXPECT_EQ(url->origin(), c["origin"]);
    if (c.contains("searchParams")) EXPECT_EQ(serialize_form(url->query_pairs()), c["searchParams"]);

    // The serialisation reads back as itself.
    const auto again = parse(url->href());
    EXPECT_TRUE(again.ok() && again->href() == url->href()) << "reads back as "
                                                            << (again.ok() ? again->href() : again.error());
  }
  EXPECT_GT(checked, 800);
}

// Domain to ASCII as the URL parser applies it to a host.
TEST(UrlConformance, ToAscii) {
  LOAD_WPT_OR_SKIP(cases, "toascii.json");
  for (const json& c : *cases) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    SCOPED_TRACE("host: " + input);
    const auto url = parse("https://" + input + "/x");
    if (c["output"].is_null()) {
      EXPECT_FALSE(url.ok()) << "parsed as " << url->href();
      continue;
    }
    const std::string output = c["output"];
    if (!url.ok()) {
      ADD_FAILURE() << url.error();
      continue;
    }
    EXPECT_EQ(url->host(), output);
    EXPECT_EQ(url->hostname(), output);
    EXPECT_EQ(url->pathname(), "/x");
    EXPECT_EQ(url->href(), "https://" + output + "/x");
  }
}

// The query and the fragment of a link are percent-encoded as UTF-8 (the
// file's outputs for other document encodings do not apply).
TEST(UrlConformance, PercentEncoding) {
  LOAD_WPT_OR_SKIP(cases, "percent-encoding.json");
  for (const json& c : *cases) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    const std::string output = c["output"]["utf-8"];
    const auto url = parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    ASSERT_TRUE(url.ok()) << input;
    EXPECT_EQ(url->search(), "?" + output);
    EXPECT_EQ(url->hash(), "#" + output);
  }
}

TEST(Url, RecordOfTheParts) {
  const auto url = parse("HTTPS://User:Pa%73s@Example.COM:443/a/./b/../c%2Fd?x=1&y=%20#Top");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url->href(), "https://User:Pa%73s@example.com/a/c%2Fd?x=1&y=%20#Top");
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_TRUE(url->is_special());
  EXPECT_EQ(url->host_type(), HostType::Domain);
  EXPECT_FALSE(url->port_number().has_value());  // 443 is https's default
  EXPECT_EQ(url->path_segments(), (std::vector<std::string>{"a", "c%2Fd"}));
  EXPECT_EQ(url->query(), "x=1&y=%20");
  EXPECT_EQ(url->fragment(), "Top");
  EXPECT_EQ(url->origin(), "https://example.com");
  EXPECT_EQ(url->query_pairs(), (FormPairs{{"x", "1"}, {"y", " "}}));
}

TEST(Url, HostTypes) {
  struct Case {
    const char* input;
    HostType type;
    const char* hostname;
  };
  const Case cases[] = {
      {"http://0x7f.1/", HostType::IPv4, "127.0.0.1"},
      {"http://[0:0::1]:8080/", HostType::IPv6, "[::1]"},
      {"http://b\xC3\xBC" "cher.example/", HostType::Domain, "xn--bcher-kva.example"},
      {"sc://H%C3%B6st/", HostType::Opaque, "H%C3%B6st"},
      {"file:///etc/hosts", HostType::Empty, ""},
      {"sc://", HostType::Empty, ""},
      {"io.tolvane:/oauth/callback?code=a%2Bb&state=s", HostType::None, ""},
      {"mailto:someone@example.com", HostType::None, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse(c.input);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->host_type(), c.type);
    EXPECT_EQ(url->hostname(), c.hostname);
  }
}

TEST(Url, OwnSchemeLinks) {
  const auto url = parse("io.tolvane:/oauth/callback?code=a%2Bb&state=s+t");
  ASSERT_TRUE(url.ok());
  EXPECT_FALSE(url->is_special());
  EXPECT_FALSE(url->has_opaque_path());
  EXPECT_EQ(url->path_segments(), (std::vector<std::string>{"oauth", "callback"}));
  EXPECT_EQ(url->query_pairs(), (FormPairs{{"code", "a+b"}, {"state", "s t"}}));
  EXPECT_EQ(url->href(), "io.tolvane:/oauth/callback?code=a%2Bb&state=s+t");

  const auto opaque = parse("io.tolvane:oauth callback?x#y");
  ASSERT_TRUE(opaque.ok());
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_EQ(opaque->pathname(), "oauth callback");
  EXPECT_TRUE(opaque->path_segments().empty());
}

TEST(Url, FailuresNameTheirReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "invalid URL (missing-scheme-non-relative-URL)"},
      {"example.com/watch?v=1", "invalid URL (missing-scheme-non-relative-URL)"},
      {"https://", "invalid URL (host-missing)"},
      {"http://host:65536/", "invalid URL (port-out-of-range)"},
      {"http://host:8o/", "invalid URL (port-invalid)"},
      {"http://[::1/", "invalid URL (IPv6-unclosed)"},
      {"http://1.2.3.4.5/", "invalid URL (IPv4-too-many-parts)"},
      {"http://exa mple.com/", "invalid URL (domain-invalid-code-point)"},
      {"http://\xE2\x80\x8D.example/", "invalid URL (domain-to-ASCII)"},
  };
  for (const auto& [input, error] : cases) {
    SCOPED_TRACE(input);
    const auto url = parse(input);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error(), error);
  }
}

TEST(Url, RelativeToABase) {
  const auto base = parse("https://example.com/dir/page?q#f");
  ASSERT_TRUE(base.ok());
  const std::pair<const char*, const char*> cases[] = {
      {"other", "https://example.com/dir/other"},
      {"../up", "https://example.com/up"},
      {"?p", "https://example.com/dir/page?p"},
      {"#g", "https://example.com/dir/page?q#g"},
      {"//cdn.example/x", "https://cdn.example/x"},
      {"/abs", "https://example.com/abs"},
      {"wss://h/", "wss://h/"},
  };
  for (const auto& [input, href] : cases) {
    const auto url = parse(input, &*base);
    ASSERT_TRUE(url.ok()) << input;
    EXPECT_EQ(url->href(), href) << input;
  }
}

TEST(Url, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
  const auto url = parse("http://h/a\xFF\xC3?\xE2\x82#\xED\xA0\x80");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->href(), "http://h/a%EF%BF%BD%EF%BF%BD?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_FALSE(parse("http://h\xFF/").ok());  // U+FFFD is not allowed in a domain
}

// ---------------------------------------------------------------- forms ----

TEST(FormEncoding, RoundTrips) {
  struct Case {
    FormPairs pairs;
    std::string encoded;
  };
  const Case cases[] = {
      {{{"q", "two words"}}, "q=two+words"},
      {{{"sum", "1+1=2"}}, "sum=1%2B1%3D2"},
      {{{"rate", "100%"}, {"x", "%41"}}, "rate=100%25&x=%2541"},
      {{{"caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC"}}, "caf%C3%A9=%E6%97%A5%E6%9C%AC"},
      {{{"", ""}}, "="},
      {{{"", "v"}, {"n", ""}}, "=v&n="},
      {{{"a", "1"}, {"a", "2"}, {"b", "3"}, {"a", "4"}}, "a=1&a=2&b=3&a=4"},
      {{{"kept", "*-._"}, {"coded", "!'()~&;/?#"}}, "kept=*-._&coded=%21%27%28%29%7E%26%3B%2F%3F%23"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(serialize_form(c.pairs), c.encoded);
    EXPECT_EQ(parse_form(c.encoded), c.pairs);
  }
}

TEST(FormEncoding, ParsesWhatOthersWrite) {
  const std::pair<std::string, FormPairs> cases[] = {
      {"a&&b=&=c&", {{"a", ""}, {"b", ""}, {"", "c"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"x=%zz%4&y=%4a", {{"x", "%zz%4"}, {"y", "J"}}},
      {"s=%20+%2B", {{"s", "  +"}}},
      {"bad=%FF%C3", {{"bad", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
  };
  for (const auto& [input, pairs] : cases) {
    EXPECT_EQ(parse_form(input), pairs) << input;
  }
}

TEST(FormEncoding, QueryPairsReplaceTheQuery) {
  auto url = parse("wss://feed.example/subscribe?wantedCollections=app.bsky.feed.post&cursor=1#f");
  ASSERT_TRUE(url.ok());
  FormPairs pairs = url->query_pairs();
  std::erase_if(pairs, [](const auto& pair) { return pair.first == "cursor"; });
  pairs.emplace_back("cursor", "42");
  url->set_query_pairs(pairs);
  EXPECT_EQ(url->href(), "wss://feed.example/subscribe?wantedCollections=app.bsky.feed.post&cursor=42#f");

  url->set_query_pairs({});
  EXPECT_FALSE(url->query().has_value());
  EXPECT_EQ(url->href(), "wss://feed.example/subscribe#f");
}

}  // namespace
}  // namespace tolvane::url
