#pragma once
// Strict reading of JSON from outside (servers, files, the network): the
// text must be one JSON value with nothing after it, nesting is bounded, a
// key given twice in one object is an error, and integers must fit signed
// 64 bits (or unsigned 64 bits where a reader asks for that). Readers then
// take fields through the helpers below, which give the same error texts
// everywhere ("missing field `x`", "invalid type: string \"a\", expected i64").

#include <cstdint>
#include <memory>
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

// Reads one JSON text piece by piece, by the rules of parse, without
// building values: for readers that fill their own records from a large
// text. Objects: begin_object(), then while next_key(key) gives true, read
// or skip that key's value. Arrays: begin_array(), then while
// next_element() gives true, read or skip the element. After the value,
// finish() checks that nothing but blanks follows. Each call fails with the
// reader's description of what was wrong ("... at line 1 column 9",
// "invalid type: string, expected i64"); after a failure the cursor is of
// no further use.
class Cursor {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object, Invalid };

  explicit Cursor(std::string_view text, int max_depth = kDefaultMaxDepth);
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor();

  // The kind of the next value, by its first character.
  Kind peek();
  Status begin_object();
  // The next key of the innermost object, or false at its end; a key given
  // twice in one object is an error.
  Result<bool> next_key(std::string& key);
  Status begin_array();
  Result<bool> next_element();
  Status read_string(std::string& out);
  // An integer within signed 64 bits; any other value is an error.
  Result<std::int64_t> read_int64();
  Result<bool> read_bool();
  // Consumes a null.
  Status read_null();
  // Reads any value, whole, checking every rule, and forgets it.
  Status skip();
  // Reads any value, whole, as a JSON value.
  Result<nlohmann::json> read_value();
  Status finish();

  // An object: on_member(key) for each key, with the cursor at that key's
  // value, which on_member reads or skips; its failure ends the walk.
  template <class F>
  Status each_member(F&& on_member) {
    if (auto st = begin_object(); !st) return st;
    std::string key;
    for (;;) {
      auto more = next_key(key);
      if (!more) return fail(more.error());
      if (!*more) return {};
      if (auto st = on_member(std::string_view(key)); !st) return st;
    }
  }
  // An array: on_element() for each element, which it reads or skips.
  template <class F>
  Status each_element(F&& on_element) {
    if (auto st = begin_array(); !st) return st;
    for (;;) {
      auto more = next_element();
      if (!more) return fail(more.error());
      if (!*more) return {};
      if (auto st = on_element(); !st) return st;
    }
  }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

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
