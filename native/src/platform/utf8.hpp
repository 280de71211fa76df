#pragma once
// UTF-8 one character at a time, for the readers that walk text themselves
// (JSON strings, the tokenizer, error texts).

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::utf8 {

// The length (1 to 4) of the well-formed character at text[at], or 0 when
// the bytes there are not one (a stray or cut sequence, an overlong form, a
// surrogate, anything above U+10FFFF). `at` must be inside the text.
// Each length is written out and the function is always inlined: it runs
// once per character of every feed post and every text the encoder reads.
[[gnu::always_inline]] inline std::size_t length(std::string_view text, std::size_t at) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + at;
  const std::size_t left = text.size() - at;
  const auto cont = [&](std::size_t j) { return (s[j] & 0xC0) == 0x80; };
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return 1;
  if (b0 < 0xC2) return 0;  // a continuation byte, or an overlong two-byte form
  if (b0 < 0xE0) return left >= 2 && cont(1) ? 2 : 0;
  if (b0 < 0xF0) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (b0 == 0xE0 && s[1] < 0xA0) return 0;  // overlong
    if (b0 == 0xED && s[1] > 0x9F) return 0;  // a surrogate
    return 3;
  }
  if (b0 < 0xF5) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xF0 && s[1] < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && s[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// length(), with the code point of a well-formed character in `cp`.
[[gnu::always_inline]] inline std::size_t decode(std::string_view text, std::size_t at, char32_t& cp) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + at;
  const auto low = [&](std::size_t j) { return char32_t{s[j]} & 0x3F; };
  const std::size_t n = length(text, at);
  switch (n) {
    case 1: cp = s[0]; break;
    case 2: cp = (char32_t{s[0]} & 0x1F) << 6 | low(1); break;
    case 3: cp = (char32_t{s[0]} & 0x0F) << 12 | low(1) << 6 | low(2); break;
    case 4: cp = (char32_t{s[0]} & 0x07) << 18 | low(1) << 12 | low(2) << 6 | low(3); break;
    default: break;
  }
  return n;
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
