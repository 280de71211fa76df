#pragma once
// Reading a command's arguments from the page's argument object, with the
// command layer's error texts:
//   "invalid args `{key}` for command `{name}`: {reason}"
// where the reason is "command {name} missing required key {key}" for a
// missing required key, and otherwise the JSON reader's description of the
// mismatch ("invalid type: string \"x\", expected u32",
// "invalid value: integer `300`, expected u8", ...).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_values.hpp"

#include "platform/result.hpp"

namespace tolvane::args {

// The JSON reader's descriptions of values, shared with the rating reader.
using json_values::describe;
using json_values::format_float;
using json_values::invalid_type;

// Value readers: the value or the reason it does not read.
Result<std::string> read_string(const nlohmann::json& v);
Result<bool> read_bool(const nlohmann::json& v);
Result<std::uint8_t> read_u8(const nlohmann::json& v);
Result<std::uint32_t> read_u32(const nlohmann::json& v);
Result<std::uint64_t> read_u64(const nlohmann::json& v);
Result<std::int64_t> read_i64(const nlohmann::json& v);
Result<float> read_f32(const nlohmann::json& v);
Result<std::vector<std::string>> read_string_list(const nlohmann::json& v);

class ArgReader {
 public:
  ArgReader(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  // A required argument read with `reader`.
  template <class Reader>
  auto required(std::string_view key, Reader reader) const -> decltype(reader(std::declval<const nlohmann::json&>())) {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return fail(missing(key));
    auto r = reader(*v);
    if (!r) return fail(invalid(key, r.error()));
    return r;
  }

  // An optional argument: a missing key or null reads as absent.
  template <class Reader>
  auto optional(std::string_view key, Reader reader) const
      -> Result<std::optional<std::decay_t<decltype(*reader(std::declval<const nlohmann::json&>()))>>> {
    using T = std::decay_t<decltype(*reader(std::declval<const nlohmann::json&>()))>;
    const nlohmann::json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<T>();
    auto r = reader(*v);
    if (!r) return fail(invalid(key, r.error()));
    return std::optional<T>(std::move(*r));
  }

  Result<std::string> text(std::string_view key) const { return required(key, read_string); }

 private:
  const nlohmann::json* find(std::string_view key) const;
  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view reason) const;

  std::string_view command_;
  const nlohmann::json& args_;
};

}  // namespace tolvane::args
