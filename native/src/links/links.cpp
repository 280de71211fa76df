#include "links/links.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>

namespace tolvane::firehose {
namespace {

// Query parameters that only say where a click came from. Names compare
// exactly: "UTM_SOURCE" is somebody's own parameter, not a tracker.
constexpr std::array<std::string_view, 14> TRACKING_PARAMS = {
    "utm_source", "utm_medium", "utm_campaign", "si",       "igsh",
    "fbclid",     "gclid",      "utm_content",  "utm_term", "feature",
    "share_id",   "xmt",        "is_from_webapp", "sender_device"};

// The sites whose alternative hosts are folded into one. Lower case, no
// "www.". Each rule below names a different site on purpose:
// - the video site is YouTube (watch pages at youtube.com/watch?v=ID, short
//   links at youtu.be/ID, mobile pages at m.youtube.com);
// - the micro-blogging site is Twitter, whose mobile pages live on
//   mobile.twitter.com;
// - the text-posting site that changed its domain is Threads
//   (threads.net -> threads.com, posts at /@user/post/ID). Twitter's own move
//   to x.com would not fit here: the mobile rule runs after the host rename
//   and would turn mobile.twitter.com back into twitter.com, so links of one
//   site would end up under two canonical hosts;
// - the forum is Reddit (m., old. and new.reddit.com);
// - the encyclopedia is Wikipedia (en.m.wikipedia.org -> en.wikipedia.org).
constexpr std::string_view VIDEO_HOST = "youtube.com";
constexpr std::string_view VIDEO_SHORT_HOST = "youtu.be";
constexpr std::string_view MICROBLOG_HOST = "twitter.com";
constexpr std::string_view POSTS_OLD_HOST = "threads.net";
constexpr std::string_view POSTS_NEW_HOST = "threads.com";
constexpr std::string_view FORUM_HOST = "reddit.com";
constexpr std::string_view ENCYCLOPEDIA_DOMAIN = "wikipedia.org";

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  std::size_t size = 0;
  for (auto p : parts) size += p.size();
  out.reserve(size);
  for (auto p : parts) out += p;
  return out;
}

// One left-to-right pass that replaces every non-overlapping occurrence;
// replaced text is not scanned again, so this stays linear in the input.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos, std::string_view::npos);
  return out;
}

bool is_tracking_param(std::string_view part) {
  std::string_view name = part.substr(0, part.find('='));
  for (auto p : TRACKING_PARAMS) {
    if (name == p) return true;
  }
  return false;
}

// Drops tracking parameters from the query; a query left empty loses its "?",
// but a query that was empty to begin with keeps it (one empty part remains).
std::string strip_tracking(std::string_view text) {
  std::size_t mark = text.find('?');
  if (mark == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, mark));
  std::string_view query = text.substr(mark + 1);
  bool kept_any = false;
  std::size_t start = 0;
  while (true) {
    std::size_t amp = query.find('&', start);
    std::string_view part = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (!is_tracking_param(part)) {
      out += kept_any ? '&' : '?';
      out += part;
      kept_any = true;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

void lower_ascii(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// The canonical host for one of the sites above; any other host unchanged.
std::string fold_host(std::string host) {
  if (host == POSTS_OLD_HOST) return std::string(POSTS_NEW_HOST);
  for (std::string_view prefix : {"m.", "old.", "new."}) {
    if (host == concat({prefix, FORUM_HOST})) return std::string(FORUM_HOST);
  }
  const std::string mobile_wiki = concat({".m.", ENCYCLOPEDIA_DOMAIN});
  if (host.ends_with(mobile_wiki)) {
    host.resize(host.size() - mobile_wiki.size());
    host += '.';
    host += ENCYCLOPEDIA_DOMAIN;
  }
  return host;
}

// youtu.be/ID?t=42 -> youtube.com/watch?v=ID&t=42
std::string expand_video_short_link(std::string_view rest) {
  std::size_t first = rest.find_first_not_of('/');
  std::string_view path = first == std::string_view::npos ? std::string_view() : rest.substr(first);
  std::string out = concat({VIDEO_HOST, "/watch?v="});
  std::size_t mark = path.find('?');
  if (mark == std::string_view::npos) {
    out += path;
  } else {
    out += path.substr(0, mark);
    out += '&';
    out += path.substr(mark + 1);
  }
  return out;
}

}  // namespace

std::string minimize_link(std::string_view link) {
  std::string text = replace_all(replace_all(link, "https://", ""), "http://", "");
  if (text.starts_with("www.")) text.erase(0, 4);

  text = strip_tracking(text);
  // Only one slash, and only now: "host/a/?id=1" keeps the slash before its query.
  if (text.ends_with('/')) text.pop_back();

  std::size_t host_end = text.find_first_of("/?");
  if (host_end == std::string::npos) host_end = text.size();
  std::string host = text.substr(0, host_end);
  std::string_view rest = std::string_view(text).substr(host_end);

  if (!host.empty()) {
    lower_ascii(host);
    if (host.starts_with("www.")) host.erase(0, 4);
    if (host == VIDEO_SHORT_HOST) return expand_video_short_link(rest);
    host = fold_host(std::move(host));
  }

  // These also catch the hosts when they appear later in the text, as in a
  // link that wraps another one.
  std::string out = concat({host, rest});
  out = replace_all(out, concat({"m.", VIDEO_HOST, "/watch"}), concat({VIDEO_HOST, "/watch"}));
  out = replace_all(out, concat({VIDEO_SHORT_HOST, "/"}), concat({VIDEO_HOST, "/watch?v="}));
  out = replace_all(out, concat({"mobile.", MICROBLOG_HOST, "/"}), concat({MICROBLOG_HOST, "/"}));
  return out;
}

}  // namespace tolvane::firehose
