#pragma once
// The page's files, embedded Brotli-compressed and keyed by their path below
// the page folder ("/index.html", "/js/app.js", ...), and how a request of
// the window's page is answered from them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tolvane::assets {

struct Entry {
  std::string_view key;
  std::span<const std::uint8_t> brotli;
};
using Table = std::span<const Entry>;

struct Served {
  std::string key;        // the table key that answered
  std::string bytes;      // the file, decompressed
  std::string_view content_type;
  bool is_html = false;   // answers carry the content security policy
};

// Percent-decodes a request path; byte sequences that are not UTF-8 become
// U+FFFD replacement characters.
std::string percent_decode_path(std::string_view path);

// The content type for a key, by its extension.
std::string_view content_type_for(std::string_view key);

// Looks the path up with the fallbacks "{key}.html", "{key}/index.html" and
// "/index.html", and decompresses what it finds. Fails only when the table
// has no "/index.html" or an entry does not decompress.
Result<Served> serve(Table table, std::string_view request_path);

Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);
std::string brotli_compress(std::string_view data);

}  // namespace tolvane::assets
