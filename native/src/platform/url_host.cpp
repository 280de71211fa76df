// Host parsing for the URL parser: IPv6 and IPv4 addresses (with the
// hexadecimal and octal forms of the latter), opaque hosts of non-special
// schemes, and domains through UTS 46 "domain to ASCII" in ICU.

#include <unicode/uidna.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url_internal.hpp"

namespace tolvane::url::detail {
namespace {

Error host_error(std::string_view name) { return fail(std::string(name)); }

// ---------------------------------------------------------------- IPv6 ----

// Compressed form in brackets: the first longest run of two or more zero
// pieces becomes "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  int best = -1;
  int best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (v >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

Result<Host> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<std::uint8_t>(in[i]) : -1;
  };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return host_error("IPv6-invalid-compression");
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return host_error("IPv6-too-many-pieces");
    if (at(p) == ':') {
      if (compress != -1) return host_error("IPv6-multiple-compression");
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return host_error("IPv4-in-IPv6-invalid-code-point");
      p -= length;
      if (piece > 6) return host_error("IPv4-in-IPv6-too-many-pieces");
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return host_error("IPv4-in-IPv6-invalid-code-point");
          }
        }
        if (!is_ascii_digit(at(p))) return host_error("IPv4-in-IPv6-invalid-code-point");
        while (is_ascii_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return host_error("IPv4-in-IPv6-invalid-code-point");
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return host_error("IPv4-in-IPv6-out-of-range-part");
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return host_error("IPv4-in-IPv6-too-few-parts");
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return host_error("IPv6-invalid-code-point");
    } else if (at(p) != -1) {
      return host_error("IPv6-invalid-code-point");
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return host_error("IPv6-too-few-pieces");
  }

  return Host{HostType::IPv6, serialize_ipv6(address)};
}

// ---------------------------------------------------------------- IPv4 ----

// One dotted part: decimal, "0x" hexadecimal or "0" octal. Values beyond
// 32 bits saturate, which is enough to fail the range checks.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] | 0x20) == 'x') {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : in) {
    int digit;
    if (radix == 16 && is_ascii_hex(ch)) {
      digit = hex_value(ch);
    } else if (is_ascii_digit(ch) && ch - '0' < radix) {
      digit = ch - '0';
    } else {
      return std::nullopt;
    }
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

bool ends_in_a_number(std::string_view in) {
  // The last dotted part, ignoring one empty part at the end.
  if (!in.empty() && in.back() == '.') in.remove_suffix(1);
  const auto dot = in.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? in : in.substr(dot + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

Result<Host> parse_ipv4(std::string_view in) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = in.find('.', start);
    parts.push_back(in.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return host_error("IPv4-too-many-parts");
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto number = parse_ipv4_number(parts[i]);
    if (!number) return host_error("IPv4-non-numeric-part");
    numbers[i] = *number;
  }
  const std::size_t n = parts.size();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (numbers[i] > 255) return host_error("IPv4-out-of-range-part");
  }
  if (numbers[n - 1] >= (std::uint64_t{1} << (8 * (5 - n)))) return host_error("IPv4-out-of-range-part");
  std::uint64_t address = numbers[n - 1];
  for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));

  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return Host{HostType::IPv4, std::move(out)};
}

// ------------------------------------------------------- opaque host ----

// Forbidden host code points, and the further ones forbidden in a domain.
constexpr std::uint8_t kForbiddenInHost = 1;
constexpr std::uint8_t kForbiddenInDomain = 2;

constexpr std::array<std::uint8_t, 256> make_forbidden() {
  std::array<std::uint8_t, 256> t{};
  for (char ch : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) {
    t[static_cast<std::uint8_t>(ch)] = kForbiddenInHost | kForbiddenInDomain;
  }
  for (int b = 0; b <= 0x1F; ++b) t[b] |= kForbiddenInDomain;
  t['%'] |= kForbiddenInDomain;
  t[0x7F] |= kForbiddenInDomain;
  return t;
}
constexpr std::array<std::uint8_t, 256> kForbidden = make_forbidden();

bool is_forbidden_host_code_point(char c) { return kForbidden[static_cast<std::uint8_t>(c)] & kForbiddenInHost; }
bool is_forbidden_domain_code_point(char c) { return kForbidden[static_cast<std::uint8_t>(c)] & kForbiddenInDomain; }

Result<Host> parse_opaque_host(std::string_view in) {
  if (std::any_of(in.begin(), in.end(), is_forbidden_host_code_point)) {
    return host_error("host-invalid-code-point");
  }
  if (in.empty()) return Host{HostType::Empty, {}};
  std::string out;
  append_encoded(out, in, kC0Control);
  return Host{HostType::Opaque, std::move(out)};
}

// ------------------------------------------------------- domain to ASCII ----

// ICU 72 carries the UTS 46 mapping of Unicode 15.0. Later versions of the
// table map or ignore these code points, which 15.0 disallowed (and map
// U+1E9E to "ß" rather than "ss"). They are applied before ICU's own
// mapping, whose result for each target below is the target itself. Derived
// by comparing ICU's "uts46" normaliser with the Unicode 17.0 table for every
// code point assigned in Unicode 15.0; the one other difference, U+1806
// becoming valid, cannot be fixed this way and stays disallowed.
struct MappingUpdate {
  char32_t first;
  char32_t last;
  char32_t target;  // for first; later code points of the range follow on; 0: ignored
};
constexpr MappingUpdate kMappingUpdates[] = {
    {0x04C0, 0x04C0, 0x04CF},   {0x10A0, 0x10C5, 0x2D00},   {0x115F, 0x1160, 0},
    {0x17B4, 0x17B5, 0},        {0x180E, 0x180E, 0},        {0x1E9E, 0x1E9E, 0x00DF},
    {0x2061, 0x2063, 0},        {0x206A, 0x206F, 0},        {0x2132, 0x2132, 0x214E},
    {0x2183, 0x2183, 0x2184},   {0x3164, 0x3164, 0},        {0xFFA0, 0xFFA0, 0},
    {0x1D173, 0x1D17A, 0},      {0x2F868, 0x2F868, 0x36FC}, {0x2F874, 0x2F874, 0x5F53},
    {0x2F91F, 0x2F91F, 0x243AB}, {0x2F95F, 0x2F95F, 0x7AEE}, {0x2F9BF, 0x2F9BF, 0x45D7},
};

// UTF-8 to UTF-16, with U+FFFD for bytes that are not UTF-8, and the mapping
// updates applied.
std::u16string to_utf16_updated(std::string_view utf8) {
  std::u16string raw(utf8.size(), u'\0');
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(raw.data(), static_cast<std::int32_t>(raw.size()), &length, utf8.data(),
                       static_cast<std::int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  raw.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);

  std::u16string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    UChar32 c;
    U16_NEXT(raw.data(), i, raw.size(), c);
    auto update = c < 0x04C0 ? std::end(kMappingUpdates) : std::find_if(std::begin(kMappingUpdates), std::end(kMappingUpdates),
                               [c](const MappingUpdate& u) { return char32_t(c) >= u.first && char32_t(c) <= u.last; });
    if (update != std::end(kMappingUpdates)) {
      if (update->target == 0) continue;
      c = static_cast<UChar32>(update->target + (char32_t(c) - update->first));
    }
    if (c <= 0xFFFF) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  return out;
}

// One UTS 46 processor for the whole program: ICU's UIDNA is immutable once
// opened and safe to share between threads.
const UIDNA* uts46() {
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    // CheckBidi, CheckJoiners, nontransitional; no STD3 rules, no hyphen or
    // DNS length checks (those are filtered out of the errors below).
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  return instance;
}

// Errors that "domain to ASCII" with beStrict false does not check.
constexpr std::uint32_t kLenientErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii) {
    // ASCII domains are only lower-cased, as browsers do: Punycode labels
    // are taken as they are, without decoding them to check them.
    out.resize(domain.size());
    std::transform(domain.begin(), domain.end(), out.begin(), ascii_lower);
  } else {
    const UIDNA* idna = uts46();
    if (!idna) return fail("domain-to-ASCII");
    const std::u16string name = to_utf16_updated(domain);
    std::u16string ascii16(name.size() * 4 + 64, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      UErrorCode status = U_ZERO_ERROR;
      const std::int32_t length =
          uidna_nameToASCII(idna, name.data(), static_cast<std::int32_t>(name.size()), ascii16.data(),
                            static_cast<std::int32_t>(ascii16.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        ascii16.resize(static_cast<std::size_t>(length));
        continue;
      }
      if (U_FAILURE(status) || (info.errors & ~kLenientErrors) != 0) return fail("domain-to-ASCII");
      ascii16.resize(static_cast<std::size_t>(length));
      break;
    }
    out.reserve(ascii16.size());
    for (char16_t c : ascii16) {
      if (c > 0x7F) return fail("domain-to-ASCII");
      out.push_back(static_cast<char>(c));
    }
  }
  if (out.empty()) return fail("domain-to-ASCII");
  if (std::any_of(out.begin(), out.end(), is_forbidden_domain_code_point)) {
    return fail("domain-invalid-code-point");
  }
  return out;
}

}  // namespace

Result<Host> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return host_error("IPv6-unclosed");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) return parse_opaque_host(input);

  const bool has_percent = input.find('%') != std::string_view::npos;
  const std::string decoded = has_percent ? percent_decode(input) : std::string();
  auto ascii = domain_to_ascii(has_percent ? std::string_view(decoded) : input);
  if (!ascii) return Error{ascii.error()};
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return Host{HostType::Domain, std::move(*ascii)};
}

}  // namespace tolvane::url::detail
