#pragma once
// The rating record of the io.tolvane.rating collection: how a rating is
// written as a record, and how listed records are read back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace tolvane::atp {

inline constexpr std::string_view kCollection = "io.tolvane.rating";

struct PostRatingParams {
  std::string url;  // as the page sent it
  std::int64_t enjoyment = 0;
  std::vector<std::string> tags;
  std::optional<std::string> review_text;
  bool is_explicit_review = false;
};

struct AtpRatingValue {
  std::string url;
  std::int64_t enjoyment = 0;
  std::vector<std::string> tags;
  std::optional<std::string> review_text;
  std::optional<std::string> created_at;  // unparsed
  bool is_explicit_review = false;
};

struct AtpRatingRecord {
  std::string uri;
  AtpRatingValue value;
};

struct ListResponse {
  std::vector<AtpRatingRecord> records;
  std::optional<std::string> cursor;
};

// "2026-12-15T17:22:58+00:00", with a fraction of 3, 6 or 9 digits when the
// nanoseconds need them.
std::string format_created_at(std::chrono::system_clock::time_point when);

// The record object; its keys serialise in ascending byte order.
nlohmann::json rating_record(const PostRatingParams& params, std::chrono::system_clock::time_point when);
nlohmann::json rating_record(const PostRatingParams& params);  // now

// A whole listRecords body (strict JSON: nothing but blanks after it); the
// errors are the reader's own messages.
Result<ListResponse> read_list_response(std::string_view body);
// The same, appending the page's records to `records` and giving its cursor;
// on an error `records` may hold part of the page.
Status read_list_page(std::string_view body, std::vector<AtpRatingRecord>& records,
                      std::optional<std::string>& cursor);

// An RFC 3339 date-time with any offset, as whole Unix seconds (the
// fraction dropped); nullopt when the text is not one.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

}  // namespace tolvane::atp
