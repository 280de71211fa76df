/*
 * Reads JSON text strictly, either piece by piece through Cursor or whole into an nlohmann value
 * through parse. The lexical layer walks one byte position over the text and, on failure, stores a
 * message with line and column, which the layer above turns into an error result. On top of it a
 * stack of open containers tracks separators and the keys already seen, so a repeated key or a
 * nesting that is too deep is caught while reading. Every whole-value read goes through the same
 * cursor calls, so skipping a value checks as much as building it. The field helpers at the end
 * work on finished values and report absent keys and wrong types without a position.
 */
#include "platform/strict_json.hpp"

#include "platform/utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace tolvane::strict_json {

using nlohmann::json;

namespace {

// A number as the text gives it: signed when it fits, else unsigned when it
// fits (readers that ask for i64 refuse it), else a float as any JSON
// reader would make it.
struct Number {
  // Says which one of the three value fields holds the result; the other two are not meaningful. A
  // number written with a point or an exponent is Float even when it is whole, such as 1.0 or 1e2.
  enum class Kind { Signed, Unsigned, Float } kind = Kind::Signed;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
};

// Bytes that stand for themselves inside a string: printable ASCII but the
// quote and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  // The range ends at 0x7F, so the DEL byte counts as plain too. Bytes from 0x80 up stay false
  // because they need the UTF-8 check in read_string.
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// The lexical rules of the cursor. nlohmann's own parser cannot report a
// key given twice or where a limit was crossed, so the text is read here.
class Lexer {
 public:
  Lexer(std::string_view text, int max_depth) : s_(text), max_depth_(max_depth) {}

  public:
  // A view, not a copy: the text must outlive the cursor that reads it.
  std::string_view s_;
  // Index of the next unread byte. Reading moves it only forward, and on a bad character the code
  // steps past it before calling error, because at() reports the last byte consumed.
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

  // Returns false so that a reader can record the message and fail in one return statement.
  bool error(const std::string& what) {
    error_ = at(what);
    return false;
  }
  bool eof_error(const char* what) {
    // Moves to the end first, so that the reported position is the end of the text wherever the
    // reader had stopped.
    pos_ = s_.size();
    return error(std::string("EOF while parsing ") + what);
  }

  void skip_blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // Matches only the letters of the word and does not look at what follows. For "truex" it
  // succeeds after the e, and the x is then refused by the next separator check or by finish().
  bool read_word(std::string_view word) {
    for (char c : word) {
      if (pos_ >= s_.size()) return eof_error("a value");
      ++pos_;
      if (s_[pos_ - 1] != c) return error("expected ident");
    }
    return true;
  }

  bool enter(int depth) {
    if (depth > max_depth_) {
      // The caller has not consumed the opening bracket yet; stepping over it makes the position
      // point at the bracket that went too deep. With a limit of 64 the 65th nested opening fails.
      ++pos_;
      return error("nesting deeper than " + std::to_string(max_depth_));
    }
    return true;
  }

  // Nothing but blanks after the value.
  bool at_end() {
    skip_blanks();
    if (pos_ < s_.size()) {
      ++pos_;  // the position of the first extra character, counted from 1
      return error("trailing characters");
    }
    return true;
  }

  // Builds the value four bits at a time, most significant digit first: 00e9 becomes 0xE9. It
  // starts after the u and leaves the position after the fourth digit. On failure out holds a
  // partial value, which callers must not use.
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

  // Appends the decoded string to out without clearing it, so callers pass an empty one. The
  // position must be at the opening quote, which is skipped unchecked; on success it ends just
  // after the closing quote.
  bool read_string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      // Plain ASCII runs go over in one piece.
      std::size_t run = pos_;
      while (run < s_.size() && kPlain[static_cast<unsigned char>(s_[run])]) ++run;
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
        // A length of 0 means there is no valid sequence at this position. Otherwise all n bytes
        // are copied unchanged in one go, so a multi-byte character is never split.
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
          // A low surrogate is legal only as the second half of a pair, and that half is consumed
          // below, so one met here has no partner.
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

  // Checks the JSON grammar by hand first, then converts the exact span it walked over, since
  // from_chars alone would accept forms JSON forbids. The caller must have seen a minus or a digit
  // at the position, because the first byte is read without a bounds check.
  bool read_number(Number& out) {
    const std::size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    bool integral = true;
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) {
      if (pos_ >= s_.size()) return eof_error("a value");
      ++pos_;
      return error("invalid number");
    }
    // A leading zero must stand alone: 0 and 0.5 pass, 01 is refused at the 1.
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
    // Tries the narrowest exact type first. 9223372036854775807 is Signed, 9223372036854775808
    // overflows that and becomes Unsigned, and 18446744073709551616 fits neither and goes on to
    // the floating point conversion, where it loses exactness. A negative number below the signed
    // range goes straight to floating point.
    if (integral) {
      auto [p, ec] = std::from_chars(first, last, out.i);
      if (ec == std::errc() && p == last) {
        out.kind = Number::Kind::Signed;
        return true;
      }
      if (*first != '-') {
        auto [pu, ecu] = std::from_chars(first, last, out.u);
        if (ecu == std::errc() && pu == last) {
          out.kind = Number::Kind::Unsigned;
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
    out.kind = Number::Kind::Float;
    out.d = d;
    return true;
  }
};

// Shortest text that reads back as the same double, with ".0" added when nothing else marks it as
// floating point. So 7.0 gives "7.0" rather than "7", which would look like an integer in a type
// error, while 1e30 stays "1e+30".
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

// Gives null both for an absent key and for a value that is not an object, so the required-field
// helpers report a missing field in either case. The pointer refers into the object and lasts only
// while that member does.
const json* find_field(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &*it;
}

Error missing(std::string_view name) { return fail("missing field `" + std::string(name) + "`"); }

Result<std::int64_t> as_i64(const json& v) {
  // is_number_integer() is true for unsigned values as well, so the unsigned case has to be
  // excluded here; otherwise a value above the signed range would be converted without the check
  // below.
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
  // The parser stores every integer that fits as signed, so an ordinary 5 arrives here and not in
  // the unsigned branch. Only negative values are refused.
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return fail("invalid value: integer `" + std::to_string(i) + "`, expected u64");
  }
  return invalid_type(v, "u64");
}

}  // namespace

// --- Cursor ------------------------------------------------------------------

struct Cursor::Impl : Lexer {
  using Lexer::Lexer;
  // Per open container: whether its first member is still to come, and for
  // objects the keys seen so far. Levels are reused, not freed.
  struct Level {
    bool first = true;
    std::vector<std::string> keys;
  };
  // The entry at index depth - 1 belongs to the innermost open container. The vector may grow when
  // a nested container opens, so a reference to a level must not be kept across open().
  std::vector<Level> levels;
  int depth = 0;
  std::string scratch;

  // Wraps the last message recorded by the lexical layer, so it is meaningful only right after one
  // of its calls has failed.
  Error failed() const { return fail(error_); }

  // Looks at the next significant character without consuming it. The end of the text gives a zero
  // character, and so does a zero byte in the text; callers that must tell them apart compare the
  // position with the size.
  char next_char() {
    skip_blanks();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }

  // Enters a container, checking the type before the depth, and consumes the bracket only when
  // both pass. The level may be left over from an earlier sibling at the same depth, so its flag
  // and keys are reset: in [{"a":1},{"a":2}] the second a is not a duplicate.
  Status open(char c, const char* expected) {
    if (next_char() != c) return fail(std::string("invalid type: ") + found() + ", expected " + expected);
    if (!enter(depth + 1)) return failed();
    ++pos_;
    ++depth;
    if (levels.size() < static_cast<std::size_t>(depth)) levels.emplace_back();
    Level& level = levels[static_cast<std::size_t>(depth) - 1];
    level.first = true;
    level.keys.clear();
    return {};
  }

  // Past the separator before the next member, or false at the close.
  Result<bool> member(char close, const char* eof_what, const char* expected) {
    // Needs an open container, since the index is depth - 1. For [1,2] the first call sees the 1
    // and consumes nothing, the second takes the comma, and the third takes the bracket, drops the
    // depth and returns false.
    Level& level = levels[static_cast<std::size_t>(depth) - 1];
    skip_blanks();
    if (level.first) {
      level.first = false;
      if (pos_ < s_.size() && s_[pos_] == close) {
        ++pos_;
        --depth;
        return false;
      }
      // True here means only that the container does not close at once. If the text has ended, the
      // read of the key or value that follows reports it.
      return true;
    }
    if (pos_ >= s_.size()) {
      eof_error(eof_what);
      return failed();
    }
    char c = s_[pos_++];
    if (c == close) {
      --depth;
      return false;
    }
    if (c != ',') {
      error(expected);
      return failed();
    }
    // A comma promises another member, so a trailing comma is not accepted here as an end: in [1,]
    // the value read next meets the bracket and fails with "expected value".
    return true;
  }

  const char* found() {
    switch (next_char()) {
      case '{': return "map";
      case '[': return "sequence";
      case '"': return "string";
      case 't':
      case 'f': return "boolean";
      case 'n': return "null";
      default: return "a number or invalid text";
    }
  }
};

Cursor::Cursor(std::string_view text, int max_depth) : impl_(std::make_unique<Impl>(text, max_depth)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Cursor::~Cursor() = default;

Cursor::Kind Cursor::peek() {
  const char c = impl_->next_char();
  switch (c) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Bool;
    case 'n': return Kind::Null;
    // Judged by the first character alone, so Number does not yet mean a valid number: a lone
    // minus is found out only when it is read.
    default: return c == '-' || (c >= '0' && c <= '9') ? Kind::Number : Kind::Invalid;
  }
}

Status Cursor::begin_object() { return impl_->open('{', "a map"); }
Status Cursor::begin_array() { return impl_->open('[', "a sequence"); }

Result<bool> Cursor::next_key(std::string& key) {
  auto more = impl_->member('}', "an object", "expected `,` or `}`");
  // Passes on both a failure and the end of the object. In either case key is left as it was.
  if (!more || !*more) return more;
  Impl& m = *impl_;
  m.skip_blanks();
  if (m.pos_ >= m.s_.size()) {
    m.eof_error("an object");
    return m.failed();
  }
  if (m.s_[m.pos_] != '"') {
    ++m.pos_;
    m.error("key must be a string");
    return m.failed();
  }
  key.clear();
  if (!m.read_string(key)) return m.failed();
  auto& keys = m.levels[static_cast<std::size_t>(m.depth) - 1].keys;
  for (const auto& seen : keys) {
    if (seen == key) {
      m.error("duplicate field `" + key + "`");
      return m.failed();
    }
  }
  keys.push_back(key);
  m.skip_blanks();
  if (m.pos_ >= m.s_.size()) {
    m.eof_error("an object");
    return m.failed();
  }
  if (m.s_[m.pos_++] != ':') {
    m.error("expected `:`");
    return m.failed();
  }
  return true;
}

Result<bool> Cursor::next_element() { return impl_->member(']', "a list", "expected `,` or `]`"); }

Status Cursor::read_string(std::string& out) {
  if (peek() != Kind::String) return fail(std::string("invalid type: ") + impl_->found() + ", expected a string");
  out.clear();
  if (!impl_->read_string(out)) return impl_->failed();
  return {};
}

// Refuses any number written with a point or an exponent, even a whole one: 1e2 fails as floating
// point `100.0`. These type and range errors carry no position, unlike malformed numbers.
Result<std::int64_t> Cursor::read_int64() {
  if (peek() != Kind::Number) return fail(std::string("invalid type: ") + impl_->found() + ", expected i64");
  Number n;
  if (!impl_->read_number(n)) return impl_->failed();
  if (n.kind == Number::Kind::Signed) return n.i;
  if (n.kind == Number::Kind::Unsigned) return fail("invalid value: integer `" + std::to_string(n.u) + "`, expected i64");
  return fail("invalid type: floating point `" + float_text(n.d) + "`, expected i64");
}

Result<bool> Cursor::read_bool() {
  Impl& m = *impl_;
  const char c = m.next_char();
  if (c != 't' && c != 'f') return fail(std::string("invalid type: ") + m.found() + ", expected a boolean");
  // The first letter only chooses which word to expect; the whole word is then checked, so "tru"
  // and "fals" fail.
  if (!m.read_word(c == 't' ? "true" : "false")) return m.failed();
  return c == 't';
}

Status Cursor::read_null() {
  Impl& m = *impl_;
  if (m.next_char() != 'n') return fail(std::string("invalid type: ") + m.found() + ", expected null");
  if (!m.read_word("null")) return m.failed();
  return {};
}

Status Cursor::skip() {
  Impl& m = *impl_;
  switch (peek()) {
    case Kind::Object:
      // Recurses once per nesting level, so the depth limit in open() also bounds the call stack.
      // Going through each_member keeps the duplicate-key check for skipped objects.
      return each_member([&](std::string_view) { return skip(); });
    case Kind::Array:
      return each_element([&] { return skip(); });
    case Kind::String:
      // The text is decoded only to be checked. One buffer is reused for every skipped string,
      // which saves allocations on large inputs.
      if (!m.read_string(m.scratch.erase())) return m.failed();
      return {};
    case Kind::Number: {
      Number n;
      if (!m.read_number(n)) return m.failed();
      return {};
    }
    case Kind::Bool:
      // The condition tests whether the read succeeded, not the boolean that was read: a skipped
      // false is a success.
      return read_bool() ? Status{} : m.failed();
    case Kind::Null:
      return read_null();
    case Kind::Invalid:
      break;
  }
  if (m.pos_ >= m.s_.size()) {
    m.eof_error("a value");
    return m.failed();
  }
  ++m.pos_;
  m.error("expected value");
  return m.failed();
}

Result<json> Cursor::read_value() {
  Impl& m = *impl_;
  switch (peek()) {
    case Kind::Object: {
      json out = json::object();
      auto st = each_member([&](std::string_view key) -> Status {
        auto v = read_value();
        if (!v) return fail(v.error());
        // emplace would keep the first value for a repeated key, but next_key has already refused
        // repeats, so nothing is silently dropped. The key is copied because the view points into
        // a buffer that each_member reuses.
        out.emplace(std::string(key), std::move(*v));
        return {};
      });
      if (!st) return fail(st.error());
      return out;
    }
    case Kind::Array: {
      json out = json::array();
      auto st = each_element([&]() -> Status {
        auto v = read_value();
        if (!v) return fail(v.error());
        out.push_back(std::move(*v));
        return {};
      });
      if (!st) return fail(st.error());
      return out;
    }
    case Kind::String: {
      std::string text;
      if (!m.read_string(text)) return m.failed();
      return json(std::move(text));
    }
    case Kind::Number: {
      Number n;
      if (!m.read_number(n)) return m.failed();
      switch (n.kind) {
        case Number::Kind::Signed: return json(n.i);
        case Number::Kind::Unsigned: return json(n.u);
        case Number::Kind::Float: return json(n.d);
      }
      return json();
    }
    case Kind::Bool: {
      auto b = read_bool();
      if (!b) return fail(b.error());
      return json(*b);
    }
    case Kind::Null:
      if (auto st = read_null(); !st) return fail(st.error());
      return json(nullptr);
    case Kind::Invalid:
      break;
  }
  // peek() has consumed nothing but blanks, so skip() meets the same invalid character and
  // produces the error, either end of text or "expected value". This keeps that wording in one
  // place.
  return fail(skip().error());
}

Status Cursor::finish() {
  if (!impl_->at_end()) return impl_->failed();
  return {};
}

Result<json> parse(std::string_view text, int max_depth) {
  Cursor c(text, max_depth);
  auto value = c.read_value();
  if (!value) return value;
  if (auto st = c.finish(); !st) return fail(st.error());
  return value;
}

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    // Dumping through json adds the quotes and escapes. The replace handler matters for values not
    // built by this parser: by default dump throws on invalid UTF-8, which would turn an error
    // message into an exception.
    case json::value_t::string: return "string " + json(value.get<std::string>()).dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "unknown";
  }
}

Status expect_object(const json& value, std::string_view expected) {
  if (value.is_object()) return {};
  // invalid_type takes a C string, and a string_view need not end in a zero, hence the copy. The
  // temporary lives until the message has been built.
  return invalid_type(value, std::string(expected).c_str());
}

Result<std::string> string_field(const json& object, std::string_view name) {
  const json* v = find_field(object, name);
  if (!v) return missing(name);
  // A null in a required field is a type error, "invalid type: null, expected a string", not a
  // missing field.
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
  // Range and type are both checked in as_i64, so 7.0 and integers above the signed range are
  // refused, not rounded or wrapped.
  return as_i64(*v);
}

Result<std::optional<std::int64_t>> optional_int_field(const json& object, std::string_view name) {
  const json* v = find_field(object, name);
  if (!v || v->is_null()) return std::optional<std::int64_t>();
  auto i = as_i64(*v);
  // The error text is moved over by hand because the two Result types differ. A present value of
  // the wrong type still fails; only absence and null give nullopt.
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
  // Keeps three outcomes apart: nullopt for absent or null, true or false for a boolean, and an
  // error for anything else, so the number 0 does not pass for false.
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return invalid_type(*v, "a boolean");
  return std::optional<bool>(v->get<bool>());
}

}  // namespace tolvane::strict_json
