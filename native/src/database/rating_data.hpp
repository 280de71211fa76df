#pragma once
// Rating ids ("{owner}:{canonical link}") and RatingData, the record in which
// a rating is handed to the rating write. Pure functions: no database.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/result.hpp"

namespace tolvane {

// The owner of local ratings.
inline constexpr std::string_view kLocalOwner = "Tolvane";
// The tag that marks the listener's captures.
inline constexpr std::string_view kCaptureTag = "firehose-auto";

struct RatingData {
  std::string id;
  std::optional<std::string> handle;
  std::int64_t enjoyment = 0;
  std::int64_t time = 0;
  std::vector<std::string> tags;
  std::optional<std::string> post_text;
  std::optional<std::string> review_text;
  bool is_explicit_review = false;
  bool is_public = false;
  std::optional<std::string> at_uri;
};

namespace database {

// Splits at the third colon of an id that begins with "did:", else at the
// first colon. Both parts are slices of id; nullopt when it does not split.
std::optional<std::pair<std::string_view, std::string_view>> split_rating_id(std::string_view id);

// Reads a RatingData from a JSON object (fields by key) or array (fields by
// position); the error texts are the JSON reader's messages.
Result<RatingData> read_rating_data(const nlohmann::json& value);
// The same from JSON text, which can also report a field given twice.
Result<RatingData> parse_rating_data(std::string_view json_text);

}  // namespace database
}  // namespace tolvane
