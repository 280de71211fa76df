// Link acceptance: the captured form of a link and the host table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firehose/supported.hpp"

namespace {

using tolvane::firehose::is_supported_link;
using tolvane::firehose::normalize_url;

TEST(NormalizeUrl, PutsAHttpsSchemeInFrontOnlyWhenNeeded) {
  EXPECT_EQ(normalize_url(""), std::nullopt);
  EXPECT_EQ(normalize_url("youtube.com/watch?v=1"), "https://youtube.com/watch?v=1");
  EXPECT_EQ(normalize_url("http://x"), "http://x");
  EXPECT_EQ(normalize_url("httpyoutube.com"), "httpyoutube.com");  // begins with the four letters
  EXPECT_EQ(normalize_url("HTTPS://youtube.com"), "https://HTTPS://youtube.com");
}

TEST(IsSupportedLink, HostTable) {
  struct Case {
    std::string link;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"youtube.com/watch?v=1&t=2", true},
      {"https://www.youtube.com/watch?v=1", true},
      {"https://m.youtube.com/x", true},
      {"https://WWW.YOUTUBE.COM/x", true},
      {"https://youtube.com:8443/x#f", true},
      {"https://www.m.youtube.com/x", false},  // only one prefix is removed
      {"https://music.youtube.com/x", true},
      {"https://youtu.be/x", true},
      {"https://mobile.twitter.com/x", true},
      {"https://x.com/x", true},
      {"https://threads.net/@a", true},
      {"https://www.threads.com/@a", true},
      {"https://old.reddit.com/r/x", true},
      {"https://new.reddit.com/r/x", true},
      {"https://np.reddit.com/r/x", false},
      {"https://instagram.com/p/x", true},
      {"https://tiktok.com/@x", true},
      {"https://open.spotify.com/track/x", true},
      {"https://spotify.com/track/x", false},
      {"https://bsky.app/profile/x", true},
      {"https://mastodon.social/@x", true},
      {"https://mastodon.example/@x", false},
      // The encyclopedia: bare host, any language host, its mobile form.
      {"https://wikipedia.org/", true},
      {"https://en.wikipedia.org/wiki/X", true},
      {"https://zh-yue.wikipedia.org/wiki/X", true},
      {"https://de.m.wikipedia.org/wiki/X", true},
      {"https://m.wikipedia.org/wiki/X", true},
      {"https://notwikipedia.org/", false},
      {"https://wikipedia.org.evil.example/", false},
      // The pin-board site under any top-level domain.
      {"https://pinterest.com/pin/1", true},
      {"https://www.pinterest.co.uk/pin/1", true},
      {"https://uk.pinterest.co.uk/pin/1", true},
      {"https://ukraine.pinterest.com/pin/1", false},  // longer than a country label
      {"https://pinterest.c0m/pin/1", false},           // a digit in the domain
      {"https://pinterest./pin/1", false},
      {"https://pinterest/pin/1", false},
      // Hosts that are not names of a supported site, and no host at all.
      {"https://192.168.0.1/x", false},
      {"http://[::1]/x", false},
      {"https:///nohost", false},
      {"http:", false},
      {"https://exa mple.com", false},  // does not parse
      {"HTTPS://youtube.com/x", false},  // its host becomes "https"
      {"httpyoutube.com", false},
      {"", false},
      {"https://example.com/youtube.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(is_supported_link(c.link), c.accepted);
  }
}

}  // namespace
