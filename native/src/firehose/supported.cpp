/*
 * Decides by a link's host whether the link is kept, and completes links that do not begin with
 * "http". is_supported_link parses the completed link, lower-cases the host and strips one common
 * prefix. is_supported_host then tries the fixed list, the encyclopedia's subdomains and the
 * pin-board patterns in turn.
 */
#include "firehose/supported.hpp"

#include <algorithm>

#include "platform/url.hpp"

namespace tolvane::firehose {
namespace {

bool lower_letters_and_dots(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '.'; });
}

bool lower_letter(char c) { return c >= 'a' && c <= 'z'; }

// "<name>.<letters and dots>", the pin-board site under any top-level domain.
bool pinboard_under_any_domain(std::string_view host) {
  // The length test comes first, so that the index below is in range and something follows the
  // dot: "pinterest." is refused, while "pinterest.co.uk" leaves "co.uk" for the letters-and-dots
  // test.
  if (host.size() <= kPinboardSiteName.size() + 1 || host.substr(0, kPinboardSiteName.size()) != kPinboardSiteName ||
      host[kPinboardSiteName.size()] != '.') {
    return false;
  }
  return lower_letters_and_dots(host.substr(kPinboardSiteName.size() + 1));
}

bool is_supported_host(std::string_view host) {
  if (std::find(kSupportedLinkHosts.begin(), kSupportedLinkHosts.end(), host) != kSupportedLinkHosts.end()) {
    return true;
  }
  // The byte before the suffix must be a dot, so "en.wikipedia.org" passes and "notwikipedia.org"
  // does not. The strict size test keeps that index from wrapping below zero.
  if (host.size() > kEncyclopediaHost.size() && host.ends_with(kEncyclopediaHost) &&
      host[host.size() - kEncyclopediaHost.size() - 1] == '.') {
    return true;
  }
  if (pinboard_under_any_domain(host)) return true;
  // A two-letter country label in front: "xx.<name>.<...>".
  return host.size() > 3 && lower_letter(host[0]) && lower_letter(host[1]) && host[2] == '.' &&
         pinboard_under_any_domain(host.substr(3));
}

bool begins_with_http(std::string_view link) { return link.substr(0, 4) == "http"; }

}  // namespace

std::optional<std::string> normalize_url(std::string_view link) {
  if (link.empty()) return std::nullopt;
  if (begins_with_http(link)) return std::string(link);
  return "https://" + std::string(link);
}

bool is_supported_link(std::string_view link) {
  if (link.empty()) return false;
  auto parsed = url::parse(begins_with_http(link) ? std::string(link) : "https://" + std::string(link));
  if (!parsed) return false;
  std::string host = parsed->hostname();
  if (host.empty()) return false;
  std::transform(host.begin(), host.end(), host.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  std::string_view rest = host;
  for (std::string_view prefix : {"www.", "m.", "mobile.", "old."}) {
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  return is_supported_host(rest);
}

}  // namespace tolvane::firehose
