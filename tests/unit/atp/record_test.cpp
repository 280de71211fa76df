// The rating record: its exact bytes as written, the creation time's forms,
// and what the listing reader accepts and refuses.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "atp/record.hpp"

namespace {

using namespace std::chrono;
using tolvane::atp::PostRatingParams;
namespace atp = tolvane::atp;

system_clock::time_point at(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  // The sum is held in nanoseconds and then cut to the clock's own tick, so the nine-digit case in
  // CreatedAtForms needs a system_clock that ticks in nanoseconds.
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

// 2026-12-15T17:22:58Z
constexpr std::int64_t kWhen = 1797355378;

// The keys come out in byte order, which puts $type first. A review of std::nullopt leaves
// reviewText out, while an empty string is written as ""; tags is written even when empty. Quotes
// and newlines are escaped, but UTF-8 bytes stay as they are.
TEST(RatingRecord, ExactBytes) {
  struct Case {
    PostRatingParams params;
    std::string bytes;
  };
  const Case cases[] = {
      {{"https://example.com/a?b=1", 4, {"Music", "long read"}, std::nullopt, false},
       R"({"$type":"io.tolvane.rating","createdAt":"2026-12-15T17:22:58+00:00","enjoyment":4,)"
       R"("isExplicitReview":false,"tags":["Music","long read"],"url":"https://example.com/a?b=1"})"},
      {{"x", -3, {}, std::string(""), true},
       R"({"$type":"io.tolvane.rating","createdAt":"2026-12-15T17:22:58+00:00","enjoyment":-3,)"
       R"("isExplicitReview":true,"reviewText":"","tags":[],"url":"x"})"},
      {{"u", 0, {}, std::string("Caf\xc3\xa9 \"quoted\"\n"), false},
       R"({"$type":"io.tolvane.rating","createdAt":"2026-12-15T17:22:58+00:00","enjoyment":0,)"
       "\"isExplicitReview\":false,\"reviewText\":\"Caf\xc3\xa9 \\\"quoted\\\"\\n\",\"tags\":[],\"url\":\"u\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(atp::rating_record(c.params, at(kWhen)).dump(), c.bytes);
}

TEST(RatingRecord, CreatedAtForms) {
  EXPECT_EQ(atp::format_created_at(at(kWhen)), "2026-12-15T17:22:58+00:00");
  // The fraction takes three, six or nine digits, the fewest that lose nothing, and is left out
  // when zero: 1,500,000 ns is 1.5 ms, which needs microseconds and reads .001500.
  EXPECT_EQ(atp::format_created_at(at(kWhen, 1'000'000)), "2026-12-15T17:22:58.001+00:00");
  EXPECT_EQ(atp::format_created_at(at(kWhen, 1'500'000)), "2026-12-15T17:22:58.001500+00:00");
  EXPECT_EQ(atp::format_created_at(at(kWhen, 123'456'789)), "2026-12-15T17:22:58.123456789+00:00");
  EXPECT_EQ(atp::format_created_at(at(0)), "1970-01-01T00:00:00+00:00");
  // A fresh record reads the clock.
  auto a = atp::rating_record({"u", 1, {}, {}, false})["createdAt"].get<std::string>();
  // The rest of the text depends on the moment of the run, so just the six characters of the
  // offset are fixed.
  EXPECT_EQ(a.substr(a.size() - 6), "+00:00");
}

TEST(RatingRecord, Rfc3339Reading) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> unix;
  };
  // The result is whole Unix seconds, with the offset taken off and the fraction dropped:
  // 19:00:00.5 at -05:00 is midnight UTC, 1704067200. Lower-case t and z pass. An offset is
  // required and needs its colon, and a dot needs digits after it.
  const Case cases[] = {
      {"2024-01-01T01:00:00+01:00", 1704067200},
      {"2024-01-01T00:00:00Z", 1704067200},
      {"2024-01-01t00:00:00.999z", 1704067200},
      {"2023-12-31T19:00:00.5-05:00", 1704067200},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"1969-12-31T23:59:59Z", -1},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00+0100", std::nullopt},
      {"2024-01-01T00:00:00Z ", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(atp::parse_rfc3339(c.text), c.unix) << c.text;
}

TEST(RatingRecord, ListedRecordsRead) {
  // The second record is awkward but readable: no cid, a foreign $type, an unknown key and a null
  // reviewText. White space after the closing brace is accepted too.
  auto page = atp::read_list_response(
      R"({"records":[{"uri":"at://did:plc:a/io.tolvane.rating/1","cid":"x","value":{"url":"u","enjoyment":5}},)"
      R"({"uri":"at://did:plc:a/io.tolvane.rating/2","value":{"$type":"other.app","url":"v","enjoyment":-2,)"
      R"("tags":["a"],"reviewText":null,"createdAt":"2024-01-01T00:00:00Z","isExplicitReview":true,"extra":[1]}}],)"
      R"("cursor":"2"} )"
      "\n");
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_EQ(page->records.size(), 2u);
  const auto& first = page->records[0];
  EXPECT_EQ(first.uri, "at://did:plc:a/io.tolvane.rating/1");
  EXPECT_EQ(first.value.url, "u");
  EXPECT_EQ(first.value.enjoyment, 5);
  EXPECT_TRUE(first.value.tags.empty());
  EXPECT_FALSE(first.value.review_text);
  EXPECT_FALSE(first.value.created_at);
  EXPECT_FALSE(first.value.is_explicit_review);
  const auto& second = page->records[1];
  EXPECT_EQ(second.value.enjoyment, -2);
  EXPECT_EQ(second.value.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(second.value.created_at, "2024-01-01T00:00:00Z");
  EXPECT_TRUE(second.value.is_explicit_review);
  EXPECT_EQ(page->cursor, "2");

  auto no_cursor = atp::read_list_response(R"({"records":[],"cursor":null})");
  ASSERT_TRUE(no_cursor.ok());
  EXPECT_FALSE(no_cursor->cursor);
}

TEST(RatingRecord, UnreadablePages) {
  // Puts a good record before the one under test, so a refusal shows that one bad value fails the
  // whole page instead of being skipped.
  auto page_with = [](const std::string& value) {
    return R"({"records":[{"uri":"at://x/io.tolvane.rating/1","value":{"url":"u","enjoyment":1}},)"
           R"({"uri":"at://x/io.tolvane.rating/2","value":)" +
           value + "}]}";
  };
  // enjoyment must be an integer that fits 64 bits: 9223372036854775808 is one past the largest.
  // null is refused for tags and isExplicitReview, though leaving them out is accepted in
  // ListedRecordsRead.
  const std::string bad_values[] = {
      R"({"url":"u","enjoyment":7.5})",
      R"({"url":"u","enjoyment":"7"})",
      R"({"url":"u","enjoyment":null})",
      R"({"url":"u","enjoyment":9223372036854775808})",
      R"({"enjoyment":1})",
      R"({"url":"u","enjoyment":1,"isExplicitReview":null})",
      R"({"url":"u","enjoyment":1,"tags":null})",
      R"({"url":"u","enjoyment":1,"tags":["a",1]})",
      R"({"url":"u","enjoyment":1,"url":"v"})",
      R"({"url":"u","enjoyment":1,"createdAt":5})",
      R"(["u",1])",
      R"("text")",
  };
  for (const auto& v : bad_values) EXPECT_FALSE(atp::read_list_response(page_with(v)).ok()) << v;
  // The envelope is held to the same strictness: records must be there once and be an array, a
  // record needs its uri, and no text may follow the JSON.
  for (const char* body : {R"({"cursor":"a"})", R"({"records":{}})", R"([])", R"({"records":[]} x)",
                           R"({"records":[{"value":{"url":"u","enjoyment":1}}]})",
                           R"({"records":[],"records":[]})"})
    EXPECT_FALSE(atp::read_list_response(body).ok()) << body;
}

}  // namespace
