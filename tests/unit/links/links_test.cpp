// Link canonicalisation: the canonical text is a database key, so every case
// here is one where two spellings of a link must (or must not) meet.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "links/links.hpp"

namespace {

using tolvane::firehose::minimize_link;

struct Case {
  std::string link;
  std::string canonical;
};

void expect_all(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("link: \"" + c.link + "\"");
    EXPECT_EQ(minimize_link(c.link), c.canonical);
  }
}

TEST(MinimizeLink, PlainHosts) {
  expect_all({
      {"https://www.host/a/b/?utm_source=x&id=7", "host/a/b/?id=7"},
      {"www.Host.Name/A/B/", "host.name/A/B"},
      {"host/a/?utm_source=x", "host/a"},
      {"host/a?utm_source=1&&id=2", "host/a?&id=2"},
      {"host/a?UTM_SOURCE=1&utm_source", "host/a?UTM_SOURCE=1"},
      {"host/a?", "host/a?"},
      {"host/a?utm_source=1#frag", "host/a"},
      {"host/a?x=1#frag", "host/a?x=1#frag"},
      {"host/redirect?to=https://other/x", "host/redirect?to=other/x"},
      {"WWW.Host/x", "host/x"},
      {"www.www.host/x", "host/x"},
      {"HTTPS://Host/x", "https://Host/x"},
  });
}

TEST(MinimizeLink, SitesWithAlternativeHosts) {
  expect_all({
      {"youtu.be/ID?si=abc&t=42", "youtube.com/watch?v=ID&t=42"},
      {"youtu.be/ID/", "youtube.com/watch?v=ID"},
      {"m.youtube.com/watch?v=ID&feature=share", "youtube.com/watch?v=ID"},
      {"www.youtube.com/watch?v=ID&list=L&si=abc", "youtube.com/watch?v=ID&list=L"},
      {"mobile.twitter.com/user/status/1?s=20", "twitter.com/user/status/1?s=20"},
      {"threads.net/user/post/1", "threads.com/user/post/1"},
      {"old.reddit.com/r/x/", "reddit.com/r/x"},
      {"en.m.wikipedia.org/wiki/Page", "en.wikipedia.org/wiki/Page"},
      // The same rules behind a scheme, "www." and capitals in the host.
      {"https://www.threads.net/@u/post/1", "threads.com/@u/post/1"},
      {"https://M.Reddit.com/r/x", "reddit.com/r/x"},
      {"new.reddit.com/r/x", "reddit.com/r/x"},
      {"https://DE.M.Wikipedia.org/wiki/Seite", "de.wikipedia.org/wiki/Seite"},
      {"HTTP://YOUTU.BE/AbC", "http://YOUTU.BE/AbC"},  // upper-case scheme: host is "http:"
      {"https://YOUTU.BE/AbC", "youtube.com/watch?v=AbC"},
      // Only the exact alternative hosts count.
      {"m.wikipedia.org/wiki/Page", "m.wikipedia.org/wiki/Page"},
      {"x.m.reddit.com/r/x", "x.m.reddit.com/r/x"},
      {"threads.net.example/p", "threads.net.example/p"},
      {"mobile.twitter.com", "mobile.twitter.com"},  // the rewrite wants a "/" after it
  });
}

TEST(MinimizeLink, VideoShortLinks) {
  expect_all({
      {"youtu.be", "youtube.com/watch?v="},
      {"youtu.be/", "youtube.com/watch?v="},
      {"youtu.be///ID", "youtube.com/watch?v=ID"},
      {"youtu.be/?t=1", "youtube.com/watch?v=&t=1"},
      {"youtu.be/ID?t=1&u=2", "youtube.com/watch?v=ID&t=1&u=2"},
      // Returned at once: a short-link host further on is not rewritten again.
      {"youtu.be/ID?next=youtu.be/X", "youtube.com/watch?v=ID&next=youtu.be/X"},
  });
}

TEST(MinimizeLink, EdgeCases) {
  expect_all({
      {"", ""},
      {"www.", ""},
      {"https://", ""},
      {"/", ""},
      // One trailing slash per application, before which the query is rebuilt.
      {"host/a//", "host/a/"},
      {"host/a/", "host/a"},
      {"host/a/?id=1", "host/a/?id=1"},
      // The schemes go everywhere, https first, each in one pass.
      {"hthttps://tp://host/x", "host/x"},
      {"host/a?u=http://b&v=https://c", "host/a?u=b&v=c"},
      // A port is part of the host; the path and query keep their case.
      {"Host:8080/A?B=C", "host:8080/A?B=C"},
      // "#" is an ordinary character: it goes with the part it stands in.
      {"host/a?id=1&fbclid=2#top", "host/a?id=1"},
      {"Host#Frag/x", "host#frag/x"},
      // Every tracking parameter, with and without a value.
      {"h/?utm_source&utm_medium=1&utm_campaign=1&si=1&igsh=1&fbclid=1&gclid=1&utm_content=1"
       "&utm_term=1&feature=1&share_id=1&xmt=1&is_from_webapp=1&sender_device=1&keep",
       "h/?keep"},
      {"h/a?=1", "h/a?=1"},
      {"h/a?si", "h/a"},
      {"h/a?sid=1", "h/a?sid=1"},
      // No host: no host rules, but the replacements still run.
      {"/x?y=m.youtube.com/watch", "/x?y=youtube.com/watch"},
      {"?u=mobile.twitter.com/a", "?u=twitter.com/a"},
      // The replacements also rewrite links that another link carries.
      {"host/share?u=youtu.be/ID", "host/share?u=youtube.com/watch?v=ID"},
      {"host/r?to=https://mobile.twitter.com/u", "host/r?to=twitter.com/u"},
      // Bytes that are not ASCII pass through unchanged.
      {"H\xc3\x89ST/\xff", "h\xc3\x89st/\xff"},
  });
}

TEST(MinimizeLink, SecondApplicationCanShortenAgain) {
  EXPECT_EQ(minimize_link(minimize_link("host/a//")), "host/a");
  EXPECT_EQ(minimize_link("www.www.www.host"), "www.host");
  EXPECT_EQ(minimize_link(minimize_link("www.www.www.host")), "host");
}

}  // namespace
