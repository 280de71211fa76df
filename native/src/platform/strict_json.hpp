#pragma once
// Strict reading of JSON from outside (servers, files, the network): the
// text must be one JSON value with nothing after it, nesting is bounded, a
// key given twice in one object is an error, and integers must fit signed
// 64 bits (or unsigned 64 bits where a reader asks for that). Readers then
// take fields through the helpers below, which give the same error texts
// everywhere ("missing field `x`", "invalid type: string \"a\", expected i64").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace tolvane::strict_json {

inline constexpr int kDefaultMaxDepth = 64;

// Parses the text; errors: the reader's own description with its position
// ("duplicate field `x` at line 1 column 12", "nesting deeper than 64 at ...",
// "trailing characters at line 1 column 5", ...).
Result<nlohmann::json> parse(std::string_view text, int max_depth = kDefaultMaxDepth);

// Field access on an object value. Each gives "missing field `name`" when
// the key is absent (for the optional forms: nullopt, and null counts as
// absent) and "invalid type: <found>, expected <what>" when it has another type.
Result<std::string> string_field(const nlohmann::json& object, std::string_view name);
Result<std::optional<std::string>> optional_string_field(const nlohmann::json& object, std::string_view name);
Result<std::int64_t> int_field(const nlohmann::json& object, std::string_view name);
Result<std::optional<std::int64_t>> optional_int_field(const nlohmann::json& object, std::string_view name);
Result<std::uint64_t> uint_field(const nlohmann::json& object, std::string_view name);
Result<bool> bool_field(const nlohmann::json& object, std::string_view name);
Result<std::optional<bool>> optional_bool_field(const nlohmann::json& object, std::string_view name);


// How a value reads in a type error: "string \"a\"", "integer `5`",
// "floating point `7.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const nlohmann::json& value);
// Success for an object; else "invalid type: <found>, expected <expected>"
// (e.g. expected "struct AtpRatingValue").
Status expect_object(const nlohmann::json& value, std::string_view expected);

}  // namespace tolvane::strict_json
