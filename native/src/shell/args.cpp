/*
 * Converts JSON arguments into native types and words the reason when one does not fit. The value
 * readers return only the bare reason; the argument reader finds the key and wraps that reason
 * with the key and the command's name. It holds a view of the name and a reference to the
 * arguments, so both must outlive it.
 */
#include "shell/args.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tolvane::args {

namespace {

std::string invalid_value(const nlohmann::json& found, std::string_view expected) {
  return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

// Integers as the JSON reader sees them: a number without fraction, as
// unsigned when it is not negative. Floats are refused as a type mismatch,
// integers out of the target's range as an invalid value.
template <class T>
Result<T> read_integer(const nlohmann::json& v, std::string_view expected) {
  // Tested first because the integer test below is also true for unsigned values, and reading a
  // large one as signed would change it.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // For u8 the maximum is 255, so 300 is refused here as an invalid value instead of being cut
    // to 44 by the cast.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail(invalid_value(v, expected));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return fail(invalid_value(v, expected));
      }
    } else {
      // The sign is tested first: -1 converted to unsigned would become a huge number. For u32, -1
      // is therefore an invalid value, while 1.0 reaches the type mismatch at the end.
      if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return fail(invalid_value(v, expected));
      }
    }
    return static_cast<T>(i);
  }
  return fail(invalid_type(v, expected));
}

}  // namespace

Result<std::string> read_string(const nlohmann::json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> read_bool(const nlohmann::json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<std::uint8_t> read_u8(const nlohmann::json& v) { return read_integer<std::uint8_t>(v, "u8"); }
Result<std::uint32_t> read_u32(const nlohmann::json& v) { return read_integer<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> read_u64(const nlohmann::json& v) { return read_integer<std::uint64_t>(v, "u64"); }
Result<std::int64_t> read_i64(const nlohmann::json& v) { return read_integer<std::int64_t>(v, "i64"); }

Result<float> read_f32(const nlohmann::json& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f32"));
  // Whole numbers are accepted too. The value goes through double and is rounded to the nearest
  // float, so large integers and long fractions can lose digits.
  return static_cast<float>(v.get<double>());
}

Result<std::vector<std::string>> read_string_list(const nlohmann::json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto s = read_string(item);
    // The first item that is not a string fails the whole list, and the reason does not tell its
    // position.
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

const nlohmann::json* ArgReader::find(std::string_view key) const {
  // If the arguments are not an object, such as null, every key counts as missing: required ones
  // fail and optional ones read as absent.
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  // Points into the caller's JSON without copying. A key whose value is null is still found, so
  // `required` passes the null to its reader.
  return it == args_.end() ? nullptr : &*it;
}

std::string ArgReader::missing(std::string_view key) const {
  // The command's name appears twice in the result, once in the wrapper and once in the reason.
  return invalid(key, "command " + std::string(command_) + " missing required key " + std::string(key));
}

std::string ArgReader::invalid(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + std::string(reason);
}

}  // namespace tolvane::args
