#pragma once
// Pieces that the URL parser (url.cpp) and its host parser (url_host.cpp)
// share: the percent-encode sets and host parsing.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/url.hpp"

namespace tolvane::url::detail {

// Each percent-encode set is one bit of a byte's entry in kEncodeSets.
enum EncodeSet : std::uint8_t {
  kNoEncoding = 0,
  kC0Control = 1 << 0,     // C0 controls and everything above "~"
  kFragment = 1 << 1,      // C0 and space " < > `
  kQuery = 1 << 2,         // C0 and space " # < >
  kSpecialQuery = 1 << 3,  // query and '
  kPath = 1 << 4,          // query and ? ^ ` { }
  kUserinfo = 1 << 5,      // path and / : ; = @ [ \ ] |
  kComponent = 1 << 6,     // userinfo and $ % & + ,
  kForm = 1 << 7,          // component and ! ' ( ) ~ (space is written "+")
};

constexpr std::array<std::uint8_t, 256> make_encode_sets() {
  std::array<std::uint8_t, 256> t{};
  auto add = [&t](std::string_view chars, std::uint8_t sets) {
    for (char ch : chars) t[static_cast<std::uint8_t>(ch)] |= sets;
  };
  constexpr std::uint8_t all = 0xFF;
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20 || b > 0x7E) t[b] = all;
  }
  const std::uint8_t from_query = kQuery | kSpecialQuery | kPath | kUserinfo | kComponent | kForm;
  const std::uint8_t from_path = kPath | kUserinfo | kComponent | kForm;
  const std::uint8_t from_userinfo = kUserinfo | kComponent | kForm;
  const std::uint8_t from_component = kComponent | kForm;
  add(" \"<>", kFragment | from_query);
  add("`", kFragment | from_path);
  add("#", from_query);
  add("'", kSpecialQuery | kForm);
  add("?^{}", from_path);
  add("/:;=@[\\]|", from_userinfo);
  add("$%&+,", from_component);
  add("!()~", kForm);
  return t;
}

inline constexpr std::array<std::uint8_t, 256> kEncodeSets = make_encode_sets();

inline bool in_set(char ch, EncodeSet set) {
  return (kEncodeSets[static_cast<std::uint8_t>(ch)] & set) != 0;
}

// Appends one byte of UTF-8, as "%XX" when it is in `set`.
inline void append_encoded(std::string& out, char ch, EncodeSet set) {
  if (!in_set(ch, set)) {
    out.push_back(ch);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto byte = static_cast<std::uint8_t>(ch);
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

inline void append_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  for (char ch : bytes) append_encoded(out, ch, set);
}

inline bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alpha(int c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool is_ascii_hex(int c) {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
inline int hex_value(int c) { return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

struct Host {
  HostType type = HostType::None;
  std::string text;  // serialised
};

// The host parser; `opaque` for hosts of non-special schemes. Fails with the
// validation error's name.
Result<Host> parse_host(std::string_view input, bool opaque);

}  // namespace tolvane::url::detail
