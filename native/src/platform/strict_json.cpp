#include "platform/strict_json.hpp"

#include "platform/utf8.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace tolvane::strict_json {

using nlohmann::json;

namespace {

// A small recursive-descent reader. nlohmann's own parser cannot report a
// key given twice or where a limit was crossed, so the text is read here
// and the values are built as nlohmann::json.
class Reader {
 public:
  Reader(std::string_view text, int max_depth) : s_(text), max_depth_(max_depth) {}

  Result<json> document() {
    json value;
    skip_blanks();
    if (!read_value(value, 0)) return fail(error_);
    skip_blanks();
    if (pos_ < s_.size()) {
      ++pos_;  // the position of the first extra character, counted from 1
      return fail(at("trailing characters"));
    }
    return value;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  int max_depth_;
  std::string error_;

  // Line and column (both from 1) of the character just read; column 0
  // before the first character of a line.
  std::string at(const std::string& what) const {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return what + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }

  bool error(const std::string& what) {
    error_ = at(what);
    return false;
  }
  bool eof_error(const char* what) {
    pos_ = s_.size();
    return error(std::string("EOF while parsing ") + what);
  }

  void skip_blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  bool read_value(json& out, int depth) {
    if (pos_ >= s_.size()) return eof_error("a value");
    switch (s_[pos_]) {
      case '{': return read_object(out, depth + 1);
      case '[': return read_array(out, depth + 1);
      case '"': {
        std::string text;
        if (!read_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': return read_word("true", json(true), out);
      case 'f': return read_word("false", json(false), out);
      case 'n': return read_word("null", json(nullptr), out);
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return read_number(out);
        ++pos_;
        return error("expected value");
    }
  }

  bool read_word(std::string_view word, json value, json& out) {
    for (char c : word) {
      if (pos_ >= s_.size()) return eof_error("a value");
      ++pos_;
      if (s_[pos_ - 1] != c) return error("expected ident");
    }
    out = std::move(value);
    return true;
  }

  bool enter(int depth) {
    if (depth > max_depth_) {
      ++pos_;
      return error("nesting deeper than " + std::to_string(max_depth_));
    }
    return true;
  }

  bool read_object(json& out, int depth) {
    if (!enter(depth)) return false;
    ++pos_;  // '{'
    out = json::object();
    skip_blanks();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_blanks();
      if (pos_ >= s_.size()) return eof_error("an object");
      if (s_[pos_] != '"') {
        ++pos_;
        return error("key must be a string");
      }
      std::string key;
      if (!read_string(key)) return false;
      if (out.contains(key)) return error("duplicate field `" + key + "`");
      skip_blanks();
      if (pos_ >= s_.size()) return eof_error("an object");
      if (s_[pos_] != ':') {
        ++pos_;
        return error("expected `:`");
      }
      ++pos_;
      skip_blanks();
      json value;
      if (!read_value(value, depth)) return false;
      out.emplace(std::move(key), std::move(value));
      skip_blanks();
      if (pos_ >= s_.size()) return eof_error("an object");
      char c = s_[pos_++];
      if (c == '}') return true;
      if (c != ',') return error("expected `,` or `}`");
    }
  }

  bool read_array(json& out, int depth) {
    if (!enter(depth)) return false;
    ++pos_;  // '['
    out = json::array();
    skip_blanks();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_blanks();
      json value;
      if (!read_value(value, depth)) return false;
      out.push_back(std::move(value));
      skip_blanks();
      if (pos_ >= s_.size()) return eof_error("a list");
      char c = s_[pos_++];
      if (c == ']') return true;
      if (c != ',') return error("expected `,` or `]`");
    }
  }

  bool read_hex4(unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return eof_error("a string");
      char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<unsigned>(c - 'A' + 10);
      else return error("invalid escape");
    }
    return true;
  }

  bool read_string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      // Plain ASCII runs go over in one piece.
      std::size_t run = pos_;
      while (run < s_.size()) {
        unsigned char r = static_cast<unsigned char>(s_[run]);
        if (r == '"' || r == '\\' || r < 0x20 || r >= 0x80) break;
        ++run;
      }
      out.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= s_.size()) return eof_error("a string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        ++pos_;
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c >= 0x80) {
        const std::size_t n = utf8::length(s_, pos_);
        if (n == 0) {
          ++pos_;
          return error("invalid unicode code point");
        }
        out.append(s_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      ++pos_;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= s_.size()) return eof_error("a string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!read_hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              if (pos_ >= s_.size()) return eof_error("a string");
              return error("unexpected end of hex escape");
            }
            pos_ += 2;
            unsigned low = 0;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8::append(out, cp);
          break;
        }
        default: return error("invalid escape");
      }
    }
  }

  bool read_number(json& out) {
    const std::size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    bool integral = true;
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) {
      if (pos_ >= s_.size()) return eof_error("a value");
      ++pos_;
      return error("invalid number");
    }
    if (s_[pos_] == '0') {
      ++pos_;
      if (digit()) {
        ++pos_;
        return error("invalid number");
      }
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (!digit()) {
        if (pos_ >= s_.size()) return eof_error("a value");
        ++pos_;
        return error("invalid number");
      }
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) {
        if (pos_ >= s_.size()) return eof_error("a value");
        ++pos_;
        return error("invalid number");
      }
      while (digit()) ++pos_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (integral) {
      // Signed when it fits, else unsigned when it fits (readers that ask
      // for i64 refuse it), else a float as any JSON reader would make it.
      std::int64_t i = 0;
      auto [p, ec] = std::from_chars(first, last, i);
      if (ec == std::errc() && p == last) {
        out = i;
        return true;
      }
      if (*first != '-') {
        std::uint64_t u = 0;
        auto [pu, ecu] = std::from_chars(first, last, u);
        if (ecu == std::errc() && pu == last) {
          out = u;
          return true;
        }
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow has no JSON value.
      bool tiny = false;
      for (const char* q = first; q < last; ++q)
        if ((*q == 'e' || *q == 'E') && q + 1 < last && q[1] == '-') tiny = true;
      if (!tiny) return error("number out of range");
      d = *first == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc() || p != last || !std::isfinite(d)) {
      return error("number out of range");
    }
    out = d;
    return true;
  }
};

std::string float_text(double d) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, ec == std::errc() ? p : buf);
  if (s.find_first_of(".e") == std::string::npos && s.find("inf") == std::string::npos &&
      s.find("nan") == std::string::npos)
    s += ".0";
  return s;
}

Error invalid_type(const json& value, const char* expected) {
  return fail("invalid type: " + describe(value) + ", expected " + expected);
}

const json* find_field(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &*it;
}

Error missing(std::string_view name) { return fail("missing field `" + std::string(name) + "`"); }

Result<std::int64_t> as_i64(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return fail("invalid value: integer `" + std::to_string(u) + "`, expected i64");
  }
  return invalid_type(v, "i64");
}

Result<std::uint64_t> as_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return fail("invalid value: integer `" + std::to_string(i) + "`, expected u64");
  }
  return invalid_type(v, "u64");
}

}  // namespace

Result<json> parse(std::string_view text, int max_depth) { return Reader(text, max_depth).document(); }

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case json::value_t::string: return "string " + json(value.get<std::string>()).dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "unknown";
  }
}

Status expect_object(const json& value, std::string_view expected) {
  if (value.is_object()) return {};
  return invalid_type(value, std::string(expected).c_str());
}

Result<std::string> string_field(const json& object, std::string_view name) {
  const json* v = find_field(object, name);
  if (!v) return missing(name);
  if (!v->is_string()) return invalid_type(*v, "a string");
  return v->get<std::string>();
}

Result<std::optional<std::string>> optional_string_field(const json& object, std::string_view name) {
  const json* v = find_field(object, name);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return invalid_type(*v, "a string");
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::int64_t> int_field(const json& object, std::string_view name) {
  const json* v = find_field(object, name);
  if (!v) return missing(name);
  return as_i64(*v);
}

Result<std::optional<std::int64_t>> optional_int_field(const json& object, std::string_view name) {
  const json* v = find_field(object, name);
  if (!v || v->is_null()) return std::optional<std::int64_t>();
  auto i = as_i64(*v);
  if (!i) return fail(i.error());
  return std::optional<std::int64_t>(*i);
}

Result<std::uint64_t> uint_field(const json& object, std::string_view name) {
  const json* v = find_field(object, name);
  if (!v) return missing(name);
  return as_u64(*v);
}

Result<bool> bool_field(const json& object, std::string_view name) {
  const json* v = find_field(object, name);
  if (!v) return missing(name);
  if (!v->is_boolean()) return invalid_type(*v, "a boolean");
  return v->get<bool>();
}

Result<std::optional<bool>> optional_bool_field(const json& object, std::string_view name) {
  const json* v = find_field(object, name);
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return invalid_type(*v, "a boolean");
  return std::optional<bool>(v->get<bool>());
}

}  // namespace tolvane::strict_json
