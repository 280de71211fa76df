/*
 * Reads a model's files into memory under a size cap, and wraps the strict JSON parser with
 * helpers that check values and word type errors.
 */
#include "semantic/model_json.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include "platform/json_values.hpp"
#include "platform/strict_json.hpp"

namespace tolvane::semantic::model_json {
Result<nlohmann::json> parse(std::string_view text, int max_depth) { return strict_json::parse(text, max_depth); }

Result<std::string> read_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::string(std::strerror(errno)) + ": " + path.string());
  std::string data;
  char buffer[65536];
  while (in) {
    in.read(buffer, sizeof buffer);
    data.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Tested after each read of up to 64 KiB, so at most one chunk past the limit is taken in
    // before the refusal; a file of exactly max_bytes passes.
    if (data.size() > max_bytes) {
      return fail(path.filename().string() + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
  }
  if (in.bad()) return fail("could not read " + path.string());
  return data;
}

std::optional<std::uint64_t> as_unsigned(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A value stored as signed counts when it is 0 or more; -1 and 5.0 give nullopt.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  return json_values::invalid_type(found, expected);
}

}  // namespace tolvane::semantic::model_json
