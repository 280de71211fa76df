#include "rating_data.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

namespace tolvane::database {

std::optional<std::pair<std::string_view, std::string_view>> split_rating_id(std::string_view id) {
  std::size_t cut;
  if (id.starts_with("did:")) {
    // "did:method:value:link": the owner ends at the third colon, and a DID
    // without one is no id at all (the link itself may hold colons).
    std::size_t second = id.find(':', 4);
    if (second == std::string_view::npos) return std::nullopt;
    cut = id.find(':', second + 1);
  } else {
    cut = id.find(':');
  }
  if (cut == std::string_view::npos) return std::nullopt;
  return std::pair{id.substr(0, cut), id.substr(cut + 1)};
}

namespace {

using nlohmann::json;

// --- How the reader names an offending value ---------------------------------
// The page shows these texts. They use the short descriptions conventional
// for serde-style JSON readers: "integer `5`", "floating point `7.0`",
// "string \"abc\"", "sequence", "map", "null".

// Shortest text that reads back as the same double, in the layout of the ryu
// formatter: plain decimals for magnitudes 1e-5 <= |d| < 1e16 (always with a
// fraction digit), otherwise "1e300" / "1.5e-7".
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out = std::signbit(d) ? "-" : "";
  d = std::fabs(d);
  if (d == 0) return out + "0.0";

  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= d < 10^kk
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Decodes one UTF-8 character at s[i]; returns its length, or 0 when the bytes
// there are not a well-formed character.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t j) { return static_cast<unsigned char>(s[j]); };
  const unsigned char b0 = byte(i);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t j = 1; j < len; ++j) {
    if ((byte(i + j) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + j) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text between double quotes with the usual escapes, so that control
// characters never reach the page raw. Bytes that are not UTF-8 (possible only
// in values built in code) become U+FFFD: the error text itself goes back to
// the page as a JSON string and must stay valid UTF-8.
std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(s, i, cp);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    i += len;
    switch (cp) {
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      default: break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
      out += hex;
    } else {
      append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case json::value_t::string: return "string " + quoted_text(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::null:
    case json::value_t::discarded: break;
  }
  return "null";
}

Error invalid_type(const json& v, std::string_view expected) {
  return fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

// --- Field readers -------------------------------------------------------------

Result<std::string> read_text(const json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<std::optional<std::string>> read_optional_text(const json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto text = read_text(v);
  if (!text) return Error{text.error()};
  return std::optional<std::string>(std::move(text).value());
}

// Integers only: 7.0 is a float to the reader, and so is an integer below the
// signed 64-bit range (the parser can hold it only as a double). A positive
// integer above the range is an unsigned value out of range. "-0" reaches us
// as the integer 0 and reads as 0.
Result<std::int64_t> read_i64(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("invalid value: " + describe(v) + ", expected i64");
    }
    return static_cast<std::int64_t>(u);
  }
  return invalid_type(v, "i64");
}

Result<bool> read_bool(const json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

Result<std::vector<std::string>> read_tags(const json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> tags;
  tags.reserve(v.size());
  for (const json& element : v) {
    auto tag = read_text(element);
    if (!tag) return Error{tag.error()};
    tags.push_back(std::move(tag).value());
  }
  return tags;
}

template <class T, class Reader>
Status assign(T& field, const json& v, Reader reader) {
  auto read = reader(v);
  if (!read) return Error{read.error()};
  field = std::move(read).value();
  return {};
}

// Fields in declaration order, which is also their position in the array form.
enum Field : std::size_t {
  kId, kHandle, kEnjoyment, kTime, kTags, kPostText, kReviewText,
  kIsExplicitReview, kIsPublic, kAtUri, kFieldCount
};
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "id", "handle", "enjoyment", "time", "tags", "post_text", "review_text",
    "is_explicit_review", "is_public", "at_uri"};
// The array form may stop after post_text; the rest take their defaults.
constexpr std::size_t kRequiredPositions = kPostText + 1;

Status read_field(Field field, const json& v, RatingData& out) {
  switch (field) {
    case kId: return assign(out.id, v, read_text);
    case kHandle: return assign(out.handle, v, read_optional_text);
    case kEnjoyment: return assign(out.enjoyment, v, read_i64);
    case kTime: return assign(out.time, v, read_i64);
    case kTags: return assign(out.tags, v, read_tags);
    case kPostText: return assign(out.post_text, v, read_optional_text);
    case kReviewText: return assign(out.review_text, v, read_optional_text);
    case kIsExplicitReview: return assign(out.is_explicit_review, v, read_bool);
    case kIsPublic: return assign(out.is_public, v, read_bool);
    case kAtUri: return assign(out.at_uri, v, read_optional_text);
    case kFieldCount: break;
  }
  assert(false && "not a field");
  return {};
}

std::optional<Field> field_named(std::string_view key) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[i] == key) return static_cast<Field>(i);
  }
  return std::nullopt;
}

using Member = std::pair<std::string_view, const json*>;

// Members are visited in ascending key order (stable, so a repeated key is
// met in document order): the first bad value by key order decides the error.
Result<RatingData> read_members(std::vector<Member> members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  RatingData out;
  std::bitset<kFieldCount> seen;
  for (const auto& [key, value] : members) {
    auto field = field_named(key);
    if (!field) continue;  // unknown keys are ignored, whatever they hold
    if (seen[*field]) return fail("duplicate field `" + std::string(key) + "`");
    seen[*field] = true;
    if (auto status = read_field(*field, *value, out); !status) return Error{status.error()};
  }
  for (Field required : {kId, kEnjoyment, kTime, kTags}) {
    if (!seen[required]) return fail("missing field `" + std::string(kFieldNames[required]) + "`");
  }
  return out;
}

Result<RatingData> read_positions(const json& array) {
  RatingData out;
  const std::size_t size = array.size();
  for (std::size_t i = 0; i < kFieldCount && i < size; ++i) {
    if (auto status = read_field(static_cast<Field>(i), array[i], out); !status) return Error{status.error()};
  }
  if (size < kRequiredPositions) {
    return fail("invalid length " + std::to_string(size) + ", expected struct RatingData with 10 elements");
  }
  if (size > kFieldCount) {
    return fail("invalid length " + std::to_string(size) + ", expected fewer elements in array");
  }
  return out;
}

// The parser's message without its "[json.exception.parse_error.101] " tag,
// made safe to hand back as JSON text (it quotes the input it choked on).
std::string parse_error_text(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with('[')) {
    std::size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  std::string out;
  for (std::size_t i = 0; i < what.size();) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(what, i, cp);
    append_utf8(out, len == 0 ? char32_t{0xFFFD} : cp);
    i += len == 0 ? 1 : len;
  }
  return out;
}

}  // namespace

Result<RatingData> read_rating_data(const json& value) {
  if (value.is_object()) {
    std::vector<Member> members;
    members.reserve(value.size());
    for (const auto& [key, member] : value.items()) members.emplace_back(key, &member);
    return read_members(std::move(members));
  }
  if (value.is_array()) return read_positions(value);
  return invalid_type(value, "struct RatingData");
}

Result<RatingData> parse_rating_data(std::string_view json_text) {
  // The document model keeps only the last of two equal keys, so the
  // top-level members are collected as the parser meets them.
  std::vector<std::pair<std::string, json>> collected;
  bool top_is_object = false;
  std::string key;
  auto collect = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 0 && event == json::parse_event_t::object_start) top_is_object = true;
    if (!top_is_object || depth != 1) return true;
    switch (event) {
      case json::parse_event_t::key:
        key = parsed.get<std::string>();
        break;
      case json::parse_event_t::value:
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        // Moved out: the document's own copy of a top-level member is not used.
        collected.emplace_back(std::move(key), std::move(parsed));
        break;
      default:
        break;
    }
    return true;
  };

  json document;
  try {
    document = json::parse(json_text.begin(), json_text.end(), collect);
  } catch (const json::exception& e) {
    // Syntax errors, and numbers too large for a double ("1e400").
    return fail(parse_error_text(e));
  }
  if (!top_is_object) return read_rating_data(document);

  std::vector<Member> members;
  members.reserve(collected.size());
  for (const auto& [k, v] : collected) members.emplace_back(k, &v);
  return read_members(std::move(members));
}

}  // namespace tolvane::database
