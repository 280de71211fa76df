// Rating ids and the RatingData reader. The reader's refusals reach the page
// word for word, so they are checked as whole texts.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/rating_data.hpp"

namespace {

using nlohmann::json;
using tolvane::RatingData;
using tolvane::database::parse_rating_data;
using tolvane::database::read_rating_data;
using tolvane::database::split_rating_id;

// --- split_rating_id ---------------------------------------------------------------

struct SplitCase {
  std::string id;
  // An empty optional means the id must not split at all. That differs from a pair with an empty
  // link, which "Tolvane:" gives.
  std::optional<std::pair<std::string, std::string>> parts;
};

// The table pins down where the cut falls: an id starting with lower-case "did:" is cut at its
// third colon, any other at its first. So "did:plc:abc:host:8080/a" gives "did:plc:abc" and
// "host:8080/a", and colons after the cut stay in the link. Too few colons means no split, while
// an empty owner or an empty link is accepted.
TEST(SplitRatingId, Table) {
  using P = std::pair<std::string, std::string>;
  const std::vector<SplitCase> cases = {
      {"did:plc:abc:host:8080/a", P{"did:plc:abc", "host:8080/a"}},
      {"Tolvane:host/a?t=1:2", P{"Tolvane", "host/a?t=1:2"}},
      {"did:plc:abc:", P{"did:plc:abc", ""}},
      {"did:plc:abc", std::nullopt},  // no link: not split at the first colon either
      {"did:plc", std::nullopt},
      {"did:", std::nullopt},
      {"Tolvane", std::nullopt},
      {"", std::nullopt},
      {":host/a", P{"", "host/a"}},
      {"Tolvane:", P{"Tolvane", ""}},
      {"DID:plc:abc:host", P{"DID", "plc:abc:host"}},
      // A DID value with a colon of its own cuts the owner short.
      {"did:web:example.com%3A8080:host", P{"did:web:example.com%3A8080", "host"}},
      {"did:web:example.com:8080:host", P{"did:web:example.com", "8080:host"}},
  };
  for (const auto& c : cases) {
    // The quotes keep the empty id visible in a failure message.
    SCOPED_TRACE("id: \"" + c.id + "\"");
    auto parts = split_rating_id(c.id);
    // This has to be an ASSERT: once both sides agree on presence, the block below may dereference
    // the expected parts after testing only the actual ones.
    ASSERT_EQ(parts.has_value(), c.parts.has_value());
    if (parts) {
      EXPECT_EQ(parts->first, c.parts->first);
      EXPECT_EQ(parts->second, c.parts->second);
    }
  }
}

// The returned parts point into the caller's string rather than holding copies, so the id must
// outlive them. Comparing addresses shows this, where comparing text would not.
TEST(SplitRatingId, PartsAreSlicesOfTheId) {
  const std::string id = "did:plc:abc:host/a";
  auto parts = split_rating_id(id);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->first.data(), id.data());
  // "did:plc:abc" fills offsets 0 to 10 and the separating colon is at 11, so the link starts at
  // 12.
  EXPECT_EQ(parts->second.data(), id.data() + 12);
}

// --- Reading RatingData --------------------------------------------------------------

// Reads through both entry points, which must agree on everything but
// repeated keys (a document model cannot hold those).
RatingData read_ok(const std::string& text) {
  // json::parse throws on text that is not JSON, so callers must pass well-formed text here.
  auto from_value = read_rating_data(json::parse(text));
  auto from_text = parse_rating_data(text);
  EXPECT_TRUE(from_value.ok()) << text << ": " << from_value.error();
  EXPECT_TRUE(from_text.ok()) << text << ": " << from_text.error();
  // ASSERT macros cannot be used in a function that returns a value, so a failed read is recorded
  // above and a default record is handed back. The caller's field checks then run without
  // dereferencing a failed result. Only the record read from text is returned; the other reading
  // is checked for success alone.
  return from_text ? *from_text : RatingData{};
}

TEST(ReadRatingData, ObjectWithEveryField) {
  RatingData r = read_ok(R"({"id":"did:plc:a:host/x","handle":"a.test","enjoyment":7,
      "time":1700000000,"tags":["Music","music"],"post_text":"p","review_text":"",
      "is_explicit_review":true,"is_public":true,"at_uri":"at://did:plc:a/io.tolvane.rating/1"})");
  EXPECT_EQ(r.id, "did:plc:a:host/x");
  // Comparing an optional with a plain value is false when the optional is empty, so this line and
  // the ones like it check presence as well as content.
  EXPECT_EQ(r.handle, "a.test");
  EXPECT_EQ(r.enjoyment, 7);
  EXPECT_EQ(r.time, 1700000000);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"Music", "music"}));  // kept as sent
  EXPECT_EQ(r.post_text, "p");
  EXPECT_EQ(r.review_text, "");  // empty, not absent
  EXPECT_TRUE(r.is_explicit_review);
  EXPECT_TRUE(r.is_public);
  EXPECT_EQ(r.at_uri, "at://did:plc:a/io.tolvane.rating/1");
}

// For the four optional texts null reads the same as a missing key, and missing flags become
// false. Keys match by exact case: "Id" counts as unknown, so its number is ignored instead of
// being refused as a bad id. An empty id and a negative enjoyment pass, since the reader judges
// types and not sensible ranges.
TEST(ReadRatingData, ObjectDefaultsNullsAndExtraKeys) {
  RatingData r = read_ok(R"({"id":"","enjoyment":-3,"time":-9223372036854775808,"tags":[],
      "handle":null,"post_text":null,"review_text":null,"at_uri":null,
      "unknown":{"anything":[1,2]},"Id":5})");
  EXPECT_EQ(r.id, "");
  EXPECT_FALSE(r.handle);
  EXPECT_EQ(r.enjoyment, -3);
  EXPECT_EQ(r.time, INT64_MIN);
  EXPECT_TRUE(r.tags.empty());
  EXPECT_FALSE(r.post_text);
  EXPECT_FALSE(r.review_text);
  EXPECT_FALSE(r.is_explicit_review);
  EXPECT_FALSE(r.is_public);
  EXPECT_FALSE(r.at_uri);

  // The largest signed 64-bit value is still accepted; one more, 9223372036854775808, is among the
  // refusals further down.
  EXPECT_EQ(read_ok(R"({"id":"a","enjoyment":9223372036854775807,"time":0,"tags":[]})").enjoyment,
            INT64_MAX);
}

// In an array the position names the field: id, handle, enjoyment, time, tags, post_text,
// review_text, is_explicit_review, is_public, at_uri. The first six must be present, though handle
// and post_text may be null. The last four may be left off from the end and then take their
// defaults.
TEST(ReadRatingData, ArrayForm) {
  RatingData six = read_ok(R"(["Tolvane:host","h",10,5,["t"],"post"])");
  EXPECT_EQ(six.id, "Tolvane:host");
  EXPECT_EQ(six.handle, "h");
  EXPECT_EQ(six.enjoyment, 10);
  EXPECT_EQ(six.time, 5);
  EXPECT_EQ(six.tags, std::vector<std::string>{"t"});
  EXPECT_EQ(six.post_text, "post");
  EXPECT_FALSE(six.review_text);
  EXPECT_FALSE(six.is_explicit_review);
  EXPECT_FALSE(six.is_public);
  EXPECT_FALSE(six.at_uri);

  RatingData ten = read_ok(R"(["i",null,1,2,[],null,"r",true,false,"at"])");
  EXPECT_FALSE(ten.handle);
  EXPECT_FALSE(ten.post_text);
  EXPECT_EQ(ten.review_text, "r");
  EXPECT_TRUE(ten.is_explicit_review);
  EXPECT_FALSE(ten.is_public);
  EXPECT_EQ(ten.at_uri, "at");

  // The array stops after the eighth element, so is_explicit_review is read while is_public falls
  // back to false.
  RatingData eight = read_ok(R"(["i",null,1,2,[],null,null,true])");
  EXPECT_TRUE(eight.is_explicit_review);
  EXPECT_FALSE(eight.is_public);
}

struct RefusalCase {
  std::string text;
  std::string error;
};

// Pass false for also_as_value when a case depends on repeated keys, because json::parse keeps
// just one of them and the refusal would vanish. A failed ASSERT leaves this helper only, skipping
// its remaining cases, and the calling test carries on.
void expect_refusals(const std::vector<RefusalCase>& cases, bool also_as_value) {
  for (const auto& c : cases) {
    SCOPED_TRACE("json: " + c.text);
    auto from_text = parse_rating_data(c.text);
    // error() is read only after the result is known to be a failure.
    ASSERT_FALSE(from_text.ok());
    EXPECT_EQ(from_text.error(), c.error);
    if (also_as_value) {
      auto from_value = read_rating_data(json::parse(c.text));
      ASSERT_FALSE(from_value.ok());
      EXPECT_EQ(from_value.error(), c.error);
    }
  }
}

// Arrays are not in this table because they are a second accepted form, with length rules of their
// own.
TEST(ReadRatingData, RefusesWholeValuesOfOtherKinds) {
  expect_refusals({
      {R"("x")", R"(invalid type: string "x", expected struct RatingData)"},
      {"null", "invalid type: null, expected struct RatingData"},
      {"5", "invalid type: integer `5`, expected struct RatingData"},
      {"-5", "invalid type: integer `-5`, expected struct RatingData"},
      {"true", "invalid type: boolean `true`, expected struct RatingData"},
      {"2.5", "invalid type: floating point `2.5`, expected struct RatingData"},
  }, true);
}

// Four fields are required, and the first absent one is reported in the order id, enjoyment, time,
// tags, whatever order the text uses. With only enjoyment and handle given, id is named although
// time and tags are missing too.
TEST(ReadRatingData, RefusesMissingFieldsInOrder) {
  expect_refusals({
      {"{}", "missing field `id`"},
      {R"({"enjoyment":1,"handle":"h"})", "missing field `id`"},
      {R"({"id":"a"})", "missing field `enjoyment`"},
      {R"({"id":"a","time":1,"tags":[]})", "missing field `enjoyment`"},
      {R"({"id":"a","enjoyment":1,"tags":[]})", "missing field `time`"},
      {R"({"id":"a","enjoyment":1,"time":2})", "missing field `tags`"},
      // A bad value is found while reading, before the missing fields are.
      {R"({"time":"x"})", R"(invalid type: string "x", expected i64)"},
  }, true);
}

TEST(ReadRatingData, RefusesValuesOfTheWrongType) {
  // These fields are valid, so the one placed before them is the only possible cause of the
  // refusal.
  const std::string rest = R"("enjoyment":1,"time":2,"tags":[])";
  // Null is refused for id, the numbers, tags and the flags, unlike for the optional texts. In the
  // last two cases at_uri sorts before time and is_public before tags, so those values are
  // reported although they are written later.
  expect_refusals({
      {R"({"id":5,)" + rest + "}", "invalid type: integer `5`, expected a string"},
      {R"({"id":null,)" + rest + "}", "invalid type: null, expected a string"},
      {R"({"id":"a","handle":[],)" + rest + "}", "invalid type: sequence, expected a string"},
      {R"({"id":"a","post_text":{},)" + rest + "}", "invalid type: map, expected a string"},
      {R"({"id":"a","at_uri":false,)" + rest + "}", "invalid type: boolean `false`, expected a string"},
      {R"({"id":"a","review_text":0.5,)" + rest + "}", "invalid type: floating point `0.5`, expected a string"},
      {R"({"id":"a","enjoyment":"5","time":2,"tags":[]})", R"(invalid type: string "5", expected i64)"},
      {R"({"id":"a","enjoyment":null,"time":2,"tags":[]})", "invalid type: null, expected i64"},
      {R"({"id":"a","enjoyment":true,"time":2,"tags":[]})", "invalid type: boolean `true`, expected i64"},
      {R"({"id":"a","enjoyment":1,"time":2,"tags":"a"})", R"(invalid type: string "a", expected a sequence)"},
      {R"({"id":"a","enjoyment":1,"time":2,"tags":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":"a","enjoyment":1,"time":2,"tags":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"a","enjoyment":1,"time":2,"tags":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"a","enjoyment":1,"time":2,"tags":[["a"]]})", "invalid type: sequence, expected a string"},
      {R"({"id":"a","is_public":null,)" + rest + "}", "invalid type: null, expected a boolean"},
      {R"({"id":"a","is_explicit_review":null,)" + rest + "}", "invalid type: null, expected a boolean"},
      {R"({"id":"a","is_public":1,)" + rest + "}", "invalid type: integer `1`, expected a boolean"},
      {R"({"id":"a","is_explicit_review":"true",)" + rest + "}",
       R"(invalid type: string "true", expected a boolean)"},
      // The first bad value by key order decides, wherever it stands.
      {R"({"time":"x","at_uri":1,"id":"a","enjoyment":1,"tags":[]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"tags":[1],"is_public":null,"id":"a","enjoyment":1,"time":2})",
       "invalid type: null, expected a boolean"},
  }, false);
}

// Strings are quoted with escapes, so control characters stay visible.
TEST(ReadRatingData, DescribesOffendingStringsWithEscapes) {
  auto r = read_rating_data(json::parse(R"({"id":"a","enjoyment":"a\"b\\c\n\t\r\u0000\u0001\u007f\u0085é"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), R"(invalid type: string "a\"b\\c\n\t\r\0\u{1}\u{7f}\u{85}é", expected i64)");

  // Bytes that are not UTF-8 can only come from a value built in code; the
  // text must still be valid UTF-8, since it goes back to the page as JSON.
  json value = {{"id", "a"}, {"enjoyment", std::string("\xff\xc3")}};
  auto bad = read_rating_data(value);
  ASSERT_FALSE(bad.ok());
  // Each of the two invalid bytes becomes one U+FFFD, written here as ef bf bd.
  EXPECT_EQ(bad.error(), "invalid type: string \"\xef\xbf\xbd\xef\xbf\xbd\", expected i64");
  // By default dump() throws on invalid UTF-8, so not throwing shows the message can be sent.
  EXPECT_NO_THROW((void)json(bad.error()).dump());
}

TEST(ReadRatingData, RefusesNumbersThatAreNotSigned64BitIntegers) {
  // The number is spliced in as text so that its exact spelling, such as 7e0 or 1E16, reaches the
  // parser.
  auto with = [](const std::string& n) { return R"({"id":"a","enjoyment":)" + n + R"(,"time":2,"tags":[]})"; };
  // A fraction or exponent makes a number floating point even when its value is whole, so 7.0 is
  // refused. Integers from 2^63 up to 2^64-1 still fit an unsigned type and are called an invalid
  // value. Those beyond both integer ranges are parsed as floating point, so -9223372036854775809
  // is reported as -9.223372036854776e18.
  expect_refusals({
      {with("7.0"), "invalid type: floating point `7.0`, expected i64"},
      {with("7e0"), "invalid type: floating point `7.0`, expected i64"},
      {with("-2.5"), "invalid type: floating point `-2.5`, expected i64"},
      {with("1e300"), "invalid type: floating point `1e300`, expected i64"},
      {with("1E16"), "invalid type: floating point `1e16`, expected i64"},
      {with("1e15"), "invalid type: floating point `1000000000000000.0`, expected i64"},
      {with("0.0001"), "invalid type: floating point `0.0001`, expected i64"},
      {with("1.5e-7"), "invalid type: floating point `1.5e-7`, expected i64"},
      {with("0.0"), "invalid type: floating point `0.0`, expected i64"},
      {with("-0.0"), "invalid type: floating point `-0.0`, expected i64"},
      {with("123456789012345680000"), "invalid type: floating point `1.2345678901234568e20`, expected i64"},
      {with("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
      {with("18446744073709551615"), "invalid value: integer `18446744073709551615`, expected i64"},
      {with("-9223372036854775809"), "invalid type: floating point `-9.223372036854776e18`, expected i64"},
  }, true);
}

TEST(ReadRatingData, RefusesArraysOfTheWrongLength) {
  // Five elements are too few because the sixth, post_text, cannot be left out of an array as it
  // can from an object. A wrong element outranks a wrong length: the eleven-element array with 5
  // as its tenth element is refused for the 5.
  expect_refusals({
      {"[]", "invalid length 0, expected struct RatingData with 10 elements"},
      {R"(["i",null,1,2,[]])", "invalid length 5, expected struct RatingData with 10 elements"},
      {R"(["i",null,1,2,[],null,null,false,false,null,null])",
       "invalid length 11, expected fewer elements in array"},
      // Elements are read before the length is judged.
      {R"(["i",null,"x"])", R"(invalid type: string "x", expected i64)"},
      {R"(["i",null,1,2,[],null,null,null])", "invalid type: null, expected a boolean"},
      {R"(["i",null,1,2,[],null,null,false,false,5,null])", "invalid type: integer `5`, expected a string"},
      {R"([1])", "invalid type: integer `1`, expected a string"},
  }, true);
}

TEST(ParseRatingData, RefusesAFieldGivenTwice) {
  const std::string rest = R"("enjoyment":1,"time":2,"tags":[])";
  // A repeat is noticed before its second value is read, so the null given to is_public is never
  // judged. Key order still rules between fields: at_uri sorts before tags and its bad value wins,
  // but tags sorts before time, so there the duplicate is reported.
  expect_refusals({
      {R"({"id":"a",)" + rest + R"(,"tags":["b"]})", "duplicate field `tags`"},
      {R"({"id":"a","id":"a",)" + rest + "}", "duplicate field `id`"},
      {R"({"is_public":true,"is_public":null,"id":"a",)" + rest + "}", "duplicate field `is_public`"},
      // The first of the two is read before the second is noticed.
      {R"({"time":"x","time":1,"id":"a","enjoyment":1,"tags":[]})", R"(invalid type: string "x", expected i64)"},
      // Keys that sort first are read first, duplicates or not.
      {R"({"tags":[],"tags":[],"at_uri":5,"id":"a","enjoyment":1,"time":2})",
       "invalid type: integer `5`, expected a string"},
      {R"({"tags":[],"tags":[],"time":"x","id":"a","enjoyment":1})", "duplicate field `tags`"},
  }, false);

  // Unknown keys may repeat, and so may keys of nested objects.
  RatingData r = read_ok(R"({"x":1,"x":2,"id":"a",)" + rest + "}");
  EXPECT_EQ(r.id, "a");
  // The inner ids belong to the unknown key x and do not count as the record's own id.
  auto nested = parse_rating_data(R"({"x":{"id":1,"id":2},"id":"a",)" + rest + "}");
  EXPECT_TRUE(nested.ok());
}

TEST(ParseRatingData, RefusesTextThatIsNotJson) {
  // Besides broken syntax, the list has trailing content after a whole value, a number too large
  // for a double and a raw byte that is not UTF-8.
  for (std::string text : {"", "{", R"({"id":"a",})", "[1,2", "{} {}", R"({"id":"a","enjoyment":1e400})",
                           "{\"id\":\"\xff\"}", "nul"}) {
    SCOPED_TRACE("text: " + text);
    auto r = parse_rating_data(text);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
    // The JSON library starts its exception texts with this tag, which must not show up in the
    // message.
    EXPECT_EQ(r.error().find("[json.exception"), std::string::npos);
    // The message must be valid UTF-8 even when the refused text was not, as with the \xff case.
    EXPECT_NO_THROW((void)json(r.error()).dump());
  }
}

}  // namespace
