#include "database/rating_data.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/json_values.hpp"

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

Error invalid_type(const json& v, std::string_view expected) {
  return fail(json_values::invalid_type(v, expected));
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
      return fail("invalid value: " + json_values::describe(v) + ", expected i64");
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
  return json_values::valid_utf8(what);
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
