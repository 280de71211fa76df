/*
 * Writes a rating as a JSON record and reads listed records back from the server's text. The
 * readers share one cursor that moves forward through the page: read_list_page opens it,
 * read_rating_record and read_rating_value fill each record in place, and the first error ends the
 * reading and is passed up unchanged. Keys they don't know are skipped, while a missing required
 * key is reported once its object has been read. Timestamps are written by format_created_at with
 * a +00:00 offset and turned back into Unix seconds by parse_rfc3339, which takes other offsets
 * too.
 */
#include "atp/record.hpp"

#include <cstdio>

#include "platform/strict_json.hpp"

namespace tolvane::atp {

using nlohmann::json;
namespace sj = tolvane::strict_json;


namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day falls at the very end; January and February
  // belong to the year before.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted by 399 to round down: year -1
  // gives era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years. For 1970-01-01 the year becomes 1969, era 4, yoe
  // 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the table, so it must already be known to lie in 1 to 12.
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n digits at text[pos].
bool digits(std::string_view text, std::size_t pos, std::size_t n, unsigned& out) {
  // On failure out may hold part of the number, so callers must not use it then. Signs and blanks
  // are refused, unlike with strtol.
  if (pos + n > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

}  // namespace

std::string format_created_at(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1'000'000'000;
  std::int64_t nanos = ns_total % 1'000'000'000;
  // Before 1970 the remainder is negative and is borrowed from the seconds: -1 ns becomes second
  // -1 with 999999999 ns, which prints as 23:59:59.999999999 on 1969-12-31.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  const auto day_point = floor<days>(sys_seconds{seconds{secs}});
  const year_month_day ymd{day_point};
  // floor rounded the day down, so the second of the day stays within 0 to 86399 for times before
  // 1970 as well.
  const std::int64_t sod = secs - duration_cast<seconds>(day_point.time_since_epoch()).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(sod / 3600),
                static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  std::string out = buf;
  if (nanos != 0) {
    // The shortest of the three widths that loses nothing is used: 250000000 ns gives ".250",
    // 250000 ns gives ".000250" and 1500 ns gives ".000001500".
    if (nanos % 1'000'000 == 0)
      std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(nanos / 1'000'000));
    else if (nanos % 1'000 == 0)
      std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(nanos / 1'000));
    else
      std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(nanos));
    out += buf;
  }
  return out + "+00:00";
}

json rating_record(const PostRatingParams& params, std::chrono::system_clock::time_point when) {
  json record = json::object();
  record["$type"] = kCollection;
  record["url"] = params.url;
  record["enjoyment"] = params.enjoyment;
  // Set before the loop, so that a rating without tags still carries an empty list.
  record["tags"] = json::array();
  for (const auto& tag : params.tags) record["tags"].push_back(tag);
  record["isExplicitReview"] = params.is_explicit_review;
  record["createdAt"] = format_created_at(when);
  // Without a review text the key is left out altogether, not written as null.
  if (params.review_text) record["reviewText"] = *params.review_text;
  return record;
}

json rating_record(const PostRatingParams& params) { return rating_record(params, std::chrono::system_clock::now()); }

namespace {

// The listing is read straight from its text into the records, by the
// strict rules (each object's keys once, nesting bounded, integers within
// 64 bits), without building a JSON value of the page first.

// A string, or none for null.
Status read_optional_string(sj::Cursor& c, std::optional<std::string>& out) {
  if (c.peek() == sj::Cursor::Kind::Null) {
    out.reset();
    return c.read_null();
  }
  // The optional must hold a string before the cursor can read into it.
  out.emplace();
  return c.read_string(*out);
}

Status read_tags(sj::Cursor& c, std::vector<std::string>& tags) {
  tags.clear();
  return c.each_element([&] { return c.read_string(tags.emplace_back()); });
}

// An object of the listing, or the error naming the expected shape.
template <class F>
Status read_struct(sj::Cursor& c, std::string_view name, F&& on_member) {
  if (c.peek() != sj::Cursor::Kind::Object) return fail("invalid type, expected struct " + std::string(name));
  return c.each_member(on_member);
}

Status missing(std::string_view field) { return fail("missing field `" + std::string(field) + "`"); }

Status read_rating_value(sj::Cursor& c, AtpRatingValue& out) {
  // Presence is tracked apart from the values, because the default enjoyment of 0 can't be told
  // from a 0 that was sent.
  bool has_url = false, has_enjoyment = false;
  auto st = read_struct(c, "AtpRatingValue", [&](std::string_view key) -> Status {
    if (key == "url") {
      has_url = true;
      return c.read_string(out.url);
    }
    if (key == "enjoyment") {
      has_enjoyment = true;
      auto n = c.read_int64();
      if (!n) return fail(n.error());
      out.enjoyment = *n;
      return {};
    }
    if (key == "tags") return read_tags(c, out.tags);
    if (key == "reviewText") return read_optional_string(c, out.review_text);
    if (key == "createdAt") return read_optional_string(c, out.created_at);
    if (key == "isExplicitReview") {
      // Absent is false; null is not a boolean.
      auto b = c.read_bool();
      if (!b) return fail(b.error());
      out.is_explicit_review = *b;
      return {};
    }
    // The value of an unknown key must still be consumed, or the cursor would stand on it when the
    // next key is due.
    return c.skip();
  });
  if (!st) return st;
  if (!has_url) return missing("url");
  if (!has_enjoyment) return missing("enjoyment");
  return {};
}

Status read_rating_record(sj::Cursor& c, AtpRatingRecord& out) {
  bool has_uri = false, has_value = false;
  auto st = read_struct(c, "AtpRatingRecord", [&](std::string_view key) -> Status {
    if (key == "uri") {
      has_uri = true;
      return c.read_string(out.uri);
    }
    if (key == "value") {
      has_value = true;
      return read_rating_value(c, out.value);
    }
    return c.skip();
  });
  // A reading error goes first; an object that broke off halfway would otherwise be reported as
  // lacking a field.
  if (!st) return st;
  if (!has_uri) return missing("uri");
  if (!has_value) return missing("value");
  return {};
}

}  // namespace

Result<ListResponse> read_list_response(std::string_view body) {
  ListResponse out;
  // The page is read into a fresh result, so a half-read one is dropped on an error.
  if (auto st = read_list_page(body, out.records, out.cursor); !st) return fail(st.error());
  return out;
}

Status read_list_page(std::string_view body, std::vector<AtpRatingRecord>& records,
                      std::optional<std::string>& cursor) {
  sj::Cursor c(body);
  // A last page may have no cursor key. Without this reset the caller's previous cursor would
  // survive and the same page would be asked for again.
  cursor.reset();
  bool has_records = false;
  auto st = read_struct(c, "ListResponse", [&](std::string_view key) -> Status {
    if (key == "records") {
      has_records = true;
      // The record is read straight into its place in the vector; the reference holds because
      // nothing else is appended meanwhile.
      return c.each_element([&] { return read_rating_record(c, records.emplace_back()); });
    }
    if (key == "cursor") return read_optional_string(c, cursor);
    return c.skip();
  });
  if (!st) return st;
  if (auto end = c.finish(); !end) return end;
  if (!has_records) return missing("records");
  return {};
}

std::optional<std::int64_t> parse_rfc3339(std::string_view t) {
  unsigned year, month, day, hour, minute, second;
  // The length test comes before the first direct index, so the separators up to t[16] are read
  // only from a text of at least 19 characters.
  if (!digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
      !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(t, 11, 2, hour) ||
      t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second))
    return std::nullopt;
  // The month is tested before the day, since days_in_month indexes its table with it. Second 60
  // is let through for leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60)
    return std::nullopt;
  std::size_t pos = 19;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
    // A point with no digit after it is refused.
    if (pos == start) return std::nullopt;
  }
  // The offset is required: "2026-12-15T17:22:58" alone names no definite moment and gives
  // nullopt.
  if (pos >= t.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (t[pos] == 'Z' || t[pos] == 'z') {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    unsigned oh, om;
    if (!digits(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !digits(t, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // An offset east of Greenwich is positive and is subtracted below: 1970-01-01T02:00:00+02:00
    // gives 7200 - 7200 = 0.
    offset = (t[pos] == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the offset makes the whole value invalid.
  if (pos != t.size()) return std::nullopt;
  // A leap second counts as the last second of its minute.
  if (second == 60) second = 59;
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

}  // namespace tolvane::atp
