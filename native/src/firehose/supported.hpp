#pragma once
// Which links the listener keeps: those to a fixed set of sites (video,
// music, photo, forum, encyclopedia, pin-board, micro-blogging and text-post
// sites, the reference app's web pages and some Fediverse servers), decided
// by the host alone.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::firehose {

inline constexpr std::array<std::string_view, 24> kSupportedLinkHosts = {
    "youtube.com",        // video site
    "music.youtube.com",  // its music service
    "youtu.be",           // its short links
    "twitter.com",        // micro-blogging site, old domain
    "x.com",              // and new domain
    "threads.net",        // text-post site, old and new top-level domain
    "threads.com",
    "reddit.com",  // forum, with its "new." host ("old." is a removed prefix)
    "new.reddit.com",
    "instagram.com",      // photos
    "tiktok.com",         // short videos
    "wikipedia.org",      // encyclopedia, bare host
    "open.spotify.com",   // music streaming web player
    "bsky.app",           // the reference app's web pages
    "mastodon.social",    // Fediverse servers
    "mastodon.online",
    "mstdn.social",
    "mas.to",
    "fosstodon.org",
    "hachyderm.io",
    "infosec.exchange",
    "mastodon.world",
    "techhub.social",
    "universeodon.com",
};

// Every language host of the encyclopedia (and its mobile form) ends with
// "." and this.
inline constexpr std::string_view kEncyclopediaHost = "wikipedia.org";
// The pin-board site, under any top-level domain, with or without a
// two-letter country label in front.
inline constexpr std::string_view kPinboardSiteName = "pinterest";

// The link as captured: "https://" put in front of a link that does not
// begin with "http"; nullopt for the empty link.
std::optional<std::string> normalize_url(std::string_view link);

// True when the link's host is one of the supported sites.
bool is_supported_link(std::string_view link);

}  // namespace tolvane::firehose
