/*
 * Turns JSON argument values into typed C++ values, or into an error text that says what was found
 * and what was expected. A reader tests the JSON kind first, and an integer reader then tests the
 * range of its target type. A refused value goes through describe, which quotes strings and writes
 * floats with format_float. ArgReader looks keys up in a command's arguments and wraps a reason in
 * a message naming the key and the command.
 */
#include "args.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tolvane::args {

namespace {

// Debug form of a text as the JSON reader quotes it: between double quotes,
// with quotes, backslashes and control characters escaped.
std::string quote_debug(const std::string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Inside this switch, continue moves on to the next byte of the text, while break only falls
    // through to the checks below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
      continue;
    }
    // C1 control characters (U+0080 to U+009F, written C2 80 to C2 9F).
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", d);
        out += buf;
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

// For a value of the right kind but out of range: 300 read as u8 gives "invalid value: integer
// `300`, expected u8".
std::string invalid_value(const nlohmann::json& found, std::string_view expected) {
  return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

// Integers as the JSON reader sees them: a number without fraction, as
// unsigned when it is not negative. Floats are refused as a type mismatch,
// integers out of the target's range as an invalid value.
template <class T>
Result<T> read_integer(const nlohmann::json& v, std::string_view expected) {
  // The unsigned test must come first: nlohmann's is_number_integer is true for unsigned numbers
  // too, and one above the int64 maximum would turn negative in the signed branch.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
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
      // The sign is tested before the cast, because -1 cast to uint64 becomes the largest value
      // and would pass as a u64.
      if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return fail(invalid_value(v, expected));
      }
    }
    return static_cast<T>(i);
  }
  // Floats end here even when whole, so 3.0 is refused as "floating point `3.0`".
  return fail(invalid_type(v, expected));
}

}  // namespace

std::string format_float(double value) {
  // NaN and infinities leave early because their to_chars text has no exponent part for the
  // parsing below to find.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits and the decimal exponent, from the
  // scientific form "d.ddde+XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  std::size_t e_at = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e_at; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exp10 = std::stoi(sci.substr(e_at + 1));
  int length = static_cast<int>(digits.size());
  // 1234.5 is "1.2345e+03": digits 12345, exp10 3, length 5, so k is -1 and kk is 4, which puts
  // the point after "1234".
  int k = exp10 - (length - 1);  // value = digits * 10^k
  int kk = length + k;           // position of the decimal point

  // A whole number keeps a ".0" so it still reads as a float: 1500 has digits 15, k 2 and kk 4,
  // giving "1500.0". With 1e16 kk is 17, so it is written "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00015 has digits 15 and kk -3, so three zeros go between "0." and the digits. 1e-6 has kk
    // -5 and takes the exponent form instead.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    // kk - 1 is exp10 again, written without a plus sign or padding, as in "1.5e300".
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + format_float(v.get<double>()) + "`";
    case nlohmann::json::value_t::string: return "string " + quote_debug(v.get_ref<const std::string&>());
    // Arrays and objects are only named, so their contents don't reach the error text.
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "unknown value";
  }
}

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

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

// Integers are accepted as well as floats; the value is read as a double and then narrowed to
// float.
Result<float> read_f32(const nlohmann::json& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f32"));
  return static_cast<float>(v.get<double>());
}

// The first item that isn't a string fails the whole list with that item's error, without its
// position. An empty array gives an empty list.
Result<std::vector<std::string>> read_string_list(const nlohmann::json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto s = read_string(item);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Null means the key is absent or the arguments aren't an object. A key given as JSON null still
// returns a pointer, to a null value, which lets a caller tell the two apart.
const nlohmann::json* ArgReader::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string ArgReader::missing(std::string_view key) const {
  return invalid(key, "command " + std::string(command_) + " missing required key " + std::string(key));
}

std::string ArgReader::invalid(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + std::string(reason);
}

}  // namespace tolvane::args
