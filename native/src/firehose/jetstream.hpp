#pragma once
// The part of a Jetstream message the listener reads: the author, the event
// time and a post record's text, link facets and external embed. Everything
// else in a frame is skipped (but still has to be well-formed JSON).
//
// The reader is strict: a frame is unreadable when a required key is
// missing, a key of these records is given twice, a value has the wrong
// type (a number with a fraction or an exponent is not an integer; null only
// where a field is optional), a string holds a bad escape, a raw control
// character or bytes that are not UTF-8, nesting goes deeper than
// kMaxNesting (skipped values included), or anything but white space follows
// the message. It reads the frame in one pass without building a document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace tolvane::firehose {

inline constexpr int kMaxNesting = 128;

inline constexpr std::string_view kLinkFeature = "app.bsky.richtext.facet#link";
inline constexpr std::string_view kExternalEmbed = "app.bsky.embed.external";

struct External {
  std::string uri;
};

struct Feature {
  std::string kind;  // "$type"
  std::optional<std::string> uri;
};

struct Facet {
  std::vector<Feature> features;
};

struct Embed {
  std::string kind;  // "$type"
  std::optional<External> external;
};

struct PostRecord {
  std::string text;  // "" when the record has none
  std::optional<std::vector<Facet>> facets;
  std::optional<Embed> embed;
};

struct Commit {
  std::optional<PostRecord> record;
};

struct JetstreamMessage {
  std::string did;
  std::optional<std::int64_t> time_us;
  std::optional<Commit> commit;
};

// Reads one frame. The error says why and where; the listener never shows it.
Result<JetstreamMessage> read_message(std::string_view frame);

// Debug text forms, as the watchlist match block prints them.
std::string debug_text(std::string_view text);
std::string debug_form(const std::optional<Embed>& embed);
std::string debug_form(const std::optional<std::vector<Facet>>& facets);

}  // namespace tolvane::firehose
