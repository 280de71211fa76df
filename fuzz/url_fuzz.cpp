// Fuzzes the URL parser: any bytes, alone and against a base, must parse or
// fail without a crash, and a parsed URL's serialisation must read back as
// itself. The form reader and writer get the same bytes: writing what was
// read and reading it again gives the same pairs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url.hpp"

namespace {

using tolvane::url::Url;

void check_stable(const Url& url) {
  const std::string href = url.href();
  const auto again = tolvane::url::parse(href);
  if (!again.ok() || again->href() != href) std::abort();
  // The parts must be readable, too.
  (void)url.origin();
  (void)url.host();
  (void)url.search();
  (void)url.path_segments();
}

void check_form(std::string_view bytes) {
  const auto pairs = tolvane::url::parse_form(bytes);
  const std::string written = tolvane::url::serialize_form(pairs);
  if (tolvane::url::parse_form(written) != pairs) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  static const auto special_base = tolvane::url::parse("https://user:pw@example.com:8080/a/b/c?q=1#f");
  static const auto file_base = tolvane::url::parse("file:///C:/dir/file");
  static const auto own_base = tolvane::url::parse("io.tolvane:/oauth/callback?x");
  static const auto opaque_base = tolvane::url::parse("mailto:someone@example.com");

  if (const auto url = tolvane::url::parse(input); url.ok()) check_stable(*url);
  for (const auto* base : {&special_base, &file_base, &own_base, &opaque_base}) {
    if (const auto url = tolvane::url::parse(input, &base->value()); url.ok()) check_stable(*url);
  }
  check_form(input);
  return 0;
}
