// Outside text that reaches the rating store: links from posts and pages, and
// the page's rating records. None of it may crash, hang or take quadratic time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "links/links.hpp"
#include "database/rating_data.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string link = tolvane::firehose::minimize_link(text);
  // Canonicalising never grows a link by more than the short-link expansion.
  if (link.size() > text.size() * 3 + 32) __builtin_trap();
  (void)tolvane::firehose::minimize_link(link);

  if (auto parts = tolvane::database::split_rating_id(text)) {
    // Both parts are slices of the id around one colon.
    if (parts->first.size() + parts->second.size() + 1 != text.size()) __builtin_trap();
    if (parts->first.data() != text.data()) __builtin_trap();
    if (text[parts->first.size()] != ':') __builtin_trap();
  }

  auto rating = tolvane::database::parse_rating_data(text);
  if (!rating.ok() && rating.error().empty()) __builtin_trap();
  return 0;
}
