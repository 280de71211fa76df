// Strict JSON reading: what nlohmann would accept silently (a key given
// twice, integers past 64 bits, endless nesting, text after the value) is
// refused here with a position; everything else reads as nlohmann reads it.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/strict_json.hpp"

namespace {

namespace sj = tolvane::strict_json;
using nlohmann::json;

const char* const kGoodTexts[] = {
      R"({"a":[1,-2,3.5,1e3,true,false,null,"x"],"b":{"c":{}},"d":[]})",
      " \t\r\n[ ] ",
      R"("\u00e9\ud83d\ude00\n\"\\\/")",
      "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"",
      "-0",
      "9223372036854775807",
      "-9223372036854775808",
      "18446744073709551615",
      "1e-400",
};

TEST(StrictJson, ReadsWhatAnyJsonReaderReads) {
  for (const char* t : kGoodTexts) {
    auto ours = sj::parse(t);
    ASSERT_TRUE(ours.ok()) << t << ": " << ours.error();
    EXPECT_EQ(*ours, json::parse(t)) << t;
  }
  EXPECT_EQ(sj::parse(R"("\u00e9\ud83d\ude00")")->get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_TRUE(sj::parse("9223372036854775807")->is_number_integer());
  EXPECT_TRUE(sj::parse("18446744073709551615")->is_number_unsigned());
  EXPECT_TRUE(sj::parse("18446744073709551616")->is_number_float());
}

struct Refusal {
  std::string text;
  std::string error;
};
const Refusal kRefusals[] = {
    {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
    {R"({"x":{"a":1,"b":{},"a":2}})", "duplicate field `a` at line 1 column 22"},
    {"{\"a\":1}\n x", "trailing characters at line 2 column 2"},
    {"{} {}", "trailing characters at line 1 column 4"},
    {"", "EOF while parsing a value at line 1 column 0"},
    {"   ", "EOF while parsing a value at line 1 column 3"},
    {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
    {R"(["a)", "EOF while parsing a string at line 1 column 3"},
    {"[1,]", "expected value at line 1 column 4"},
    {"{a:1}", "key must be a string at line 1 column 2"},
    {R"({"a" 1})", "expected `:` at line 1 column 6"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"01", "invalid number at line 1 column 2"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"1e999", "number out of range at line 1 column 5"},
    {"NaN", "expected value at line 1 column 1"},
    {"tru", "EOF while parsing a value at line 1 column 3"},
    {"nul1", "expected ident at line 1 column 4"},
    {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"\\x\"", "invalid escape at line 1 column 3"},
    {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
    {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
    {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
    {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},     // overlong
    {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"}, // surrogate
};

TEST(StrictJson, RefusesWithPositions) {
  for (const auto& c : kRefusals) {
    auto r = sj::parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(StrictJson, NestingIsBounded) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(sj::parse(nested(64)).ok());
  auto deep = sj::parse(nested(65));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "nesting deeper than 64 at line 1 column 65");
  // A hostile depth fails quickly without exhausting the stack.
  EXPECT_FALSE(sj::parse(std::string(1'000'000, '[')).ok());
  EXPECT_FALSE(sj::parse(R"({"a":{"b":1}})", 1).ok());
  EXPECT_TRUE(sj::parse(R"({"a":{"b":1}})", 2).ok());
}

TEST(StrictJson, FieldReaders) {
  auto obj = *sj::parse(
      R"({"s":"a","i":-3,"big":9223372036854775808,"f":7.5,"n":null,"b":true,"arr":[1],"o":{},"num":"7"})");

  EXPECT_EQ(*sj::string_field(obj, "s"), "a");
  EXPECT_EQ(*sj::int_field(obj, "i"), -3);
  EXPECT_EQ(*sj::uint_field(obj, "big"), 9223372036854775808u);
  EXPECT_EQ(*sj::bool_field(obj, "b"), true);
  EXPECT_EQ(*sj::optional_string_field(obj, "n"), std::nullopt);
  EXPECT_EQ(*sj::optional_string_field(obj, "absent"), std::nullopt);
  EXPECT_EQ(*sj::optional_int_field(obj, "i"), -3);
  EXPECT_EQ(*sj::optional_bool_field(obj, "n"), std::nullopt);

  struct Case {
    tolvane::Status got;
    std::string error;
  };
  auto st = [](auto r) -> tolvane::Status {
    if (r) return {};
    return tolvane::fail(r.error());
  };
  const Case cases[] = {
      {st(sj::string_field(obj, "absent")), "missing field `absent`"},
      {st(sj::string_field(obj, "n")), "invalid type: null, expected a string"},
      {st(sj::string_field(obj, "i")), "invalid type: integer `-3`, expected a string"},
      {st(sj::int_field(obj, "f")), "invalid type: floating point `7.5`, expected i64"},
      {st(sj::int_field(obj, "num")), "invalid type: string \"7\", expected i64"},
      {st(sj::int_field(obj, "big")), "invalid value: integer `9223372036854775808`, expected i64"},
      {st(sj::int_field(obj, "n")), "invalid type: null, expected i64"},
      {st(sj::uint_field(obj, "i")), "invalid value: integer `-3`, expected u64"},
      {st(sj::bool_field(obj, "arr")), "invalid type: sequence, expected a boolean"},
      {st(sj::optional_bool_field(obj, "o")), "invalid type: map, expected a boolean"},
      {st(sj::optional_int_field(obj, "b")), "invalid type: boolean `true`, expected i64"},
      {sj::expect_object(obj["arr"], "struct AtpRatingValue"), "invalid type: sequence, expected struct AtpRatingValue"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.error;
    EXPECT_EQ(c.got.error(), c.error);
  }
}


// The whole text read by the cursor, every value skipped.
tolvane::Status skip_all(std::string_view text, int depth = sj::kDefaultMaxDepth) {
  sj::Cursor c(text, depth);
  if (auto st = c.skip(); !st) return st;
  return c.finish();
}

TEST(StrictJsonCursor, SkipsWhatParseReadsAndRefusesWhatItRefuses) {
  for (const char* t : kGoodTexts) EXPECT_TRUE(skip_all(t).ok()) << t << ": " << skip_all(t).error();
  for (const auto& c : kRefusals) {
    auto r = skip_all(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(skip_all(nested(64)).ok());
  EXPECT_EQ(skip_all(nested(65)).error(), "nesting deeper than 64 at line 1 column 65");
  EXPECT_FALSE(skip_all(std::string(1'000'000, '[')).ok());
  EXPECT_FALSE(skip_all(R"({"a":{"b":1}})", 1).ok());
  EXPECT_TRUE(skip_all(R"({"a":{"b":1}})", 2).ok());
}

TEST(StrictJsonCursor, ReadsTypedValuesAndRefusesOthers) {
  sj::Cursor c(R"( {"s":"a\u00e9","i":-9223372036854775808,"b":false,"n":null,"l":[1,{"x":[]}],"s2":"" } )");
  ASSERT_TRUE(c.begin_object().ok());
  std::string key, text;
  std::vector<std::string> keys;
  for (;;) {
    auto more = c.next_key(key);
    ASSERT_TRUE(more.ok()) << more.error();
    if (!*more) break;
    keys.push_back(key);
    if (key == "s") {
      ASSERT_TRUE(c.read_string(text).ok());
      EXPECT_EQ(text, "a\xc3\xa9");
    } else if (key == "i") {
      EXPECT_EQ(*c.read_int64(), INT64_MIN);
    } else if (key == "b") {
      EXPECT_FALSE(*c.read_bool());
    } else if (key == "n") {
      EXPECT_EQ(c.peek(), sj::Cursor::Kind::Null);
      EXPECT_TRUE(c.read_null().ok());
    } else {
      EXPECT_TRUE(c.skip().ok());
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"s", "i", "b", "n", "l", "s2"}));
  EXPECT_TRUE(c.finish().ok());

  // Typed reads refuse other values: integers beyond 64 bits and fractions too.
  struct Case {
    const char* text;
    std::function<tolvane::Status(sj::Cursor&)> read;
    const char* error;
  };
  std::string sink;
  auto as_status = [](auto r) { return r ? tolvane::Status{} : tolvane::Status(tolvane::fail(r.error())); };
  const Case cases[] = {
      {"9223372036854775808", [&](sj::Cursor& c) { return as_status(c.read_int64()); },
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"7.5", [&](sj::Cursor& c) { return as_status(c.read_int64()); }, "invalid type: floating point `7.5`, expected i64"},
      {"\"7\"", [&](sj::Cursor& c) { return as_status(c.read_int64()); }, "invalid type: string, expected i64"},
      {"null", [&](sj::Cursor& c) { return as_status(c.read_bool()); }, "invalid type: null, expected a boolean"},
      {"1", [&](sj::Cursor& c) { return c.read_string(sink); }, "invalid type: a number or invalid text, expected a string"},
      {"[]", [&](sj::Cursor& c) { return c.begin_object(); }, "invalid type: sequence, expected a map"},
      {"{\"a\":1,\"a\":1}", [&](sj::Cursor& c) { return c.skip(); }, "duplicate field `a` at line 1 column 10"},
  };
  for (const auto& k : cases) {
    sj::Cursor c(k.text);
    auto st = k.read(c);
    ASSERT_FALSE(st.ok()) << k.text;
    EXPECT_EQ(st.error(), k.error) << k.text;
  }
}

}  // namespace
