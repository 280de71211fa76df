#pragma once
// UTF-8 one character at a time, for the readers that walk text themselves
// (JSON strings, the tokenizer, error texts). Both are inline: they run once
// per character on the feed's and the encoder's hot paths.

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::utf8 {

// The length (1 to 4) of the well-formed character at text[at], with its
// code point in `cp`; 0 when the bytes there are not one (a stray or cut
// sequence, an overlong form, a surrogate, anything above U+10FFFF).
// `at` must be inside the text.
inline std::size_t decode(std::string_view text, std::size_t at, char32_t& cp) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + at;
  const std::size_t left = text.size() - at;
  const auto cont = [&](std::size_t j) { return (s[j] & 0xC0) == 0x80; };
  const unsigned char b0 = s[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // Each length written out: this runs once per character of every text.
  if (b0 < 0xC2) return 0;  // a continuation byte, or an overlong two-byte form
  if (b0 < 0xE0) {
    if (left < 2 || !cont(1)) return 0;
    cp = (char32_t{b0} & 0x1F) << 6 | (s[1] & 0x3F);
    return 2;
  }
  if (b0 < 0xF0) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    cp = (char32_t{b0} & 0x0F) << 12 | (char32_t{s[1]} & 0x3F) << 6 | (s[2] & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (b0 < 0xF5) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    cp = (char32_t{b0} & 0x07) << 18 | (char32_t{s[1]} & 0x3F) << 12 | (char32_t{s[2]} & 0x3F) << 6 | (s[3] & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Appends the code point as UTF-8 (the caller gives a valid scalar value).
inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace tolvane::utf8
