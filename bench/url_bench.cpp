// URL parsing throughput. Goal: at least a million typical links a second
// on one core (the listener parses every link of the feed).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/url.hpp"

namespace {

// Links of the kinds that posts carry.
const std::vector<std::string>& link_mix() {
  // Static, so the strings are made on the first call, which the benchmark makes before its timed
  // loop. The mix covers long queries, non-ASCII and punycode hosts, IPv4 and IPv6 addresses, dot
  // segments, an explicit default port and schemes other than http. Every entry must parse, or the
  // run aborts. The literal is split before "cher" because a hex escape would otherwise take in
  // the "c" that follows it.
  static const std::vector<std::string> links = {
      "https://www.youtube.com/watch?v=dQw4w9WgXcQ&list=PLFgquLnL59alCl_2TQvOiD5Vgm1hCaGSI&index=4&t=42s",
      "https://youtu.be/dQw4w9WgXcQ?si=AbCdEfGhIjKlMnOp",
      "https://bsky.app/profile/did:plc:z72i7hdynmk6r22z27h6tvur/post/3kqhzc5f2jp2b",
      "https://en.wikipedia.org/wiki/Uniform_Resource_Identifier#Syntax",
      "https://news.example.com/2024/03/18/a-fairly-long-article-slug-about-something?utm_source=bsky&"
      "utm_medium=social&utm_campaign=spring-2024&utm_content=link&fbclid=IwAR2xYz0123456789abcdefghij",
      "https://b\xC3\xBC" "cher.example/katalog/neuerscheinungen?seite=2",
      "https://\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.jp/\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88?q=\xE6\xA4\x9C\xE7\xB4\xA2",
      "https://xn--bcher-kva.example/",
      "http://[2001:db8::8a2e:370:7334]:8080/status?verbose=1",
      "http://[::ffff:192.0.2.128]/",
      "http://192.168.0.1:8080/admin/../index.html",
      "https://open.spotify.com/track/4cOdK2wGLETKBW3PvgPWqT?si=1a2b3c4d5e6f7a8b",
      "https://www.reddit.com/r/programming/comments/abc123/some_title_here/?share_id=xyz&utm_term=1",
      "https://mastodon.social/@someone/111222333444555666",
      "HTTPS://WWW.Example.COM:443/Path/With%20Spaces/and%2Fslashes/./x/../y",
      "io.tolvane:/oauth/callback?code=cod-8f3a2b1c&state=st-91e2&iss=https%3A%2F%2Fbsky.social",
      "mailto:someone@example.com?subject=Hello%20there",
      "https://example.com/search?q=caf%C3%A9+cr%C3%A8me&lang=fr&page=3&sort=date#results",
  };
  return links;
}

void BM_UrlParseMix(benchmark::State& state) {
  const auto& links = link_mix();
  for (auto _ : state) {
    for (const std::string& link : links) {
      auto url = tolvane::url::parse(link);
      // A rejected link stops the run, so a quick failure can't pass for fast parsing.
      if (!url.ok()) std::abort();
      benchmark::DoNotOptimize(url);
    }
  }
  // One iteration parses the whole list, so the items are links: 1,000 iterations over these 18
  // count as 18,000, and the rate can be held against the goal in links a second.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(links.size()));
}
BENCHMARK(BM_UrlParseMix);

// A typical link of 100 characters: host, a few path segments, a query.
const std::string kTypical =
    "https://www.example.com/2024/03/some-article-about-things?utm_source=bsky&utm_medium=social&id=42173";

void BM_UrlParseTypical(benchmark::State& state) {
  // Holds the link at 100 bytes, so that figures stay comparable if someone edits the text.
  if (kTypical.size() != 100) std::abort();
  for (auto _ : state) {
    auto url = tolvane::url::parse(kTypical);
    benchmark::DoNotOptimize(url);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UrlParseTypical);

// The same parse as BM_UrlParseTypical followed by href(), so the difference between the two
// figures is about what href() costs. The arrow reads the result without a check, so kTypical must
// stay a link that parses.
void BM_UrlParseTypicalAndHref(benchmark::State& state) {
  for (auto _ : state) {
    auto href = tolvane::url::parse(kTypical)->href();
    benchmark::DoNotOptimize(href);
  }
  // One item is one link taken through both steps.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UrlParseTypicalAndHref);

}  // namespace
