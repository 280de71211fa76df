#pragma once
// How the JSON reader describes a value in its error texts ("invalid type:
// {found}, expected {what}"), shared by the command arguments and the rating
// input record so that both read alike.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvane::json_values {

// "null", "boolean `true`", "integer `5`", "floating point `2.5`",
// "string \"x\"", "sequence", "map".
std::string describe(const nlohmann::json& value);
// The shortest text that reads back as the same double, laid out as the
// JSON reader writes it ("2.5", "7.0", "1e20", "1.5e-7").
std::string format_float(double value);
// The text with every byte that is not UTF-8 replaced by U+FFFD, so that it
// can travel back to the page as a JSON string.
std::string valid_utf8(std::string_view text);
// "invalid type: {found}, expected {what}".
std::string invalid_type(const nlohmann::json& found, std::string_view expected);

}  // namespace tolvane::json_values
