#pragma once
// Reading the JSON files of a sentence model (config.json, tokenizer.json,
// the safetensors header). They come from a download, so the reader is
// strict: one value and nothing after it, bounded nesting, and a key given
// twice in one object is an error ("duplicate field `x`").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace tolvane::semantic::model_json {

Result<nlohmann::json> parse(std::string_view text, int max_depth = 64);

// The whole file as bytes; refuses files larger than `max_bytes`. Errors
// carry the file system's text.
Result<std::string> read_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

// The value as an unsigned integer, when it is a JSON integer of 0 or more.
std::optional<std::uint64_t> as_unsigned(const nlohmann::json& value);

// "invalid type: <found>, expected <what>"
std::string invalid_type(const nlohmann::json& found, std::string_view expected);

}  // namespace tolvane::semantic::model_json
