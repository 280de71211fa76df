// Reading command arguments: the texts that reach the page when an argument
// is missing or does not read as its type.

#include <gtest/gtest.h>

#include "shell/args.hpp"

namespace {

using nlohmann::json;
using namespace tolvane::args;

// The tests climb from the parts of a message to the whole. describe and format_float give the
// wording for a value, the read functions put that wording into an error when a value does not
// fit, and ArgReader adds the argument and the command in front. Two kinds of error run through
// the tests: "invalid type" for the wrong kind of value and "invalid value" for an integer outside
// the range. Texts are compared in full, so any change of wording shows up here.
TEST(Args, DescriptionsOfValues) {
  struct Case {
    json value;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{nullptr, "null"},
                                         {true, "boolean `true`"},
                                         {300, "integer `300`"},
                                         {-1, "integer `-1`"},
                                         {2.5, "floating point `2.5`"},
                                         {7.0, "floating point `7.0`"},
                                         {"x", "string \"x\""},
                                         {"a\"b\\c\nd\x01", "string \"a\\\"b\\\\c\\nd\\u{1}\""},
                                         {json::array(), "sequence"},
                                         {json::object(), "map"}}) {
    EXPECT_EQ(describe(c.value), c.text) << c.value.dump();
  }
}

TEST(Args, FloatsAreWrittenAsTheJsonReaderWritesThem) {
  struct Case {
    double value;
    std::string text;
  };
  // The rows sit on both sides of the switch to exponent form: 0.00001 is still written out but
  // 0.000001 becomes 1e-6, and sixteen digits before the point are written out while 1e16 is not.
  // An exponent has no plus sign, and a mantissa that is whole gets no ".0".
  for (const auto& c : std::vector<Case>{{2.5, "2.5"},
                                         {1.0, "1.0"},
                                         {-0.5, "-0.5"},
                                         {0.001234, "0.001234"},
                                         {0.00001, "0.00001"},
                                         {0.000001, "1e-6"},
                                         {1.5e-7, "1.5e-7"},
                                         {1e16, "1e16"},
                                         {1234567890123456.0, "1234567890123456.0"},
                                         {1.8446744073709552e19, "1.8446744073709552e19"},
                                         {4294967296.5, "4294967296.5"}}) {
    EXPECT_EQ(format_float(c.value), c.text);
  }
}

TEST(Args, IntegerRanges) {
  EXPECT_EQ(*read_u8(json(0)), 0);
  EXPECT_EQ(*read_u8(json(255)), 255);
  // 300 is an integer, just not one from 0 to 255, so this is a value error and nothing wraps
  // round to 44.
  EXPECT_EQ(read_u8(json(300)).error(), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(read_u8(json(-1)).error(), "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(*read_u32(json(4294967295u)), 4294967295u);
  EXPECT_EQ(read_u32(json(4294967296u)).error(), "invalid value: integer `4294967296`, expected u32");
  // A fraction is refused, not cut down to 2, and the next line shows that digits in a string are
  // not converted either.
  EXPECT_EQ(read_u32(json(2.5)).error(), "invalid type: floating point `2.5`, expected u32");
  EXPECT_EQ(read_u32(json("20")).error(), "invalid type: string \"20\", expected u32");
  // Written as a subtraction because 9223372036854775808 alone does not fit a signed 64-bit
  // literal, even with a minus in front.
  EXPECT_EQ(*read_i64(json(-9223372036854775807LL - 1)), INT64_MIN);
  // One above the largest i64. The JSON value holds it as an unsigned integer, so it is still
  // described as an integer.
  EXPECT_EQ(read_i64(json(9223372036854775808ULL)).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  // A number too large for any integer arrives as a float.
  EXPECT_EQ(read_u32(json::parse("18446744073709551616")).error(),
            "invalid type: floating point `1.8446744073709552e19`, expected u32");
}

TEST(Args, OtherTypes) {
  EXPECT_EQ(read_string(json(nullptr)).error(), "invalid type: null, expected a string");
  EXPECT_EQ(read_bool(json("yes")).error(), "invalid type: string \"yes\", expected a boolean");
  // Floats are the lenient case: a JSON integer is accepted and converted.
  EXPECT_FLOAT_EQ(*read_f32(json(1)), 1.0f);
  EXPECT_FLOAT_EQ(*read_f32(json(0.42)), 0.42f);
  EXPECT_EQ(read_f32(json("0.4")).error(), "invalid type: string \"0.4\", expected f32");
  EXPECT_EQ(read_string_list(json("a")).error(), "invalid type: string \"a\", expected a sequence");
  // One element of the wrong type fails the whole list, and the error describes that element, not
  // the sequence.
  EXPECT_EQ(read_string_list(json::parse(R"(["a", 1])")).error(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(*read_string_list(json::parse(R"(["a", "b"])")), (std::vector<std::string>{"a", "b"}));
}

TEST(ArgReader, RequiredAndOptional) {
  // "label" is never asked for, and such an extra key causes no error.
  json args = {{"did", "did:plc:x"}, {"limit", nullptr}, {"maxEarlier", 300}, {"label", "extra"}};
  ArgReader a("get_posts_by_did", args);
  EXPECT_EQ(*a.text("did"), "did:plc:x");
  EXPECT_EQ(a.text("url").error(),
            "invalid args `url` for command `get_posts_by_did`: command get_posts_by_did missing required key url");
  // The caller passes the read function, and its error text is appended unchanged after the
  // prefix. The other typed reads follow the same pattern.
  EXPECT_EQ(a.required("maxEarlier", read_u8).error(),
            "invalid args `maxEarlier` for command `get_posts_by_did`: invalid value: integer `300`, expected u8");
  auto limit = a.optional("limit", read_u32);
  ASSERT_TRUE(limit.ok());
  EXPECT_FALSE(limit->has_value());  // null is absent
  auto days = a.optional("days", read_i64);
  ASSERT_TRUE(days.ok());
  EXPECT_FALSE(days->has_value());  // missing is absent
  // Optional excuses only a null or missing key. A value that is present but of the wrong type is
  // an error, not an absent argument.
  EXPECT_EQ(a.optional("did", read_u32).error(),
            "invalid args `did` for command `get_posts_by_did`: invalid type: string \"did:plc:x\", expected u32");

  // An argument object that is not an object has no keys at all.
  json list = json::array({"did:plc:x"});  // the reader keeps a reference: it must outlive it
  ArgReader b("unsubscribe_did", list);
  EXPECT_EQ(b.text("did").error(),
            "invalid args `did` for command `unsubscribe_did`: command unsubscribe_did missing required key did");
}

}  // namespace
