/*
 * Plain value records that carry query results from the store to the page, with one to_json
 * overload for each. Commands build a Json straight from a record, and the library picks the
 * matching overload by type. Conversion goes one way: nothing here reads a record back from JSON.
 */
#pragma once
// The store's result records and their JSON forms (keys in declared order).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/graph.hpp"

namespace tolvane {

using Json = nlohmann::ordered_json;

struct PostEntry {
  std::string rating_id;
  std::string url;
  std::int64_t enjoyment = 0;
  std::int64_t time = 0;
  std::vector<std::string> tags;
  std::string handle;
  std::string post_text;
  std::string review_text;
  bool is_explicit_review = false;
  bool is_public = false;
  std::string at_uri;
};

struct NextHopResult {
  std::string source_did;
  std::string source_url;
  std::string next_url;
  std::string next_rating_id;
  std::int64_t next_time = 0;
};

// Field order differs from PostEntry: handle comes third and review_text precedes post_text.
struct ReviewSearchResult {
  std::string rating_id;
  std::string url;
  std::string handle;
  std::int64_t enjoyment = 0;
  std::int64_t time = 0;
  std::string review_text;
  std::string post_text;
  std::vector<std::string> tags;
};

struct ChronologicalRatings {
  PostEntry start;
  std::vector<PostEntry> previous_ratings;
  std::vector<PostEntry> next_ratings;
};

struct SubscriptionEntry {
  std::string did;
  std::string label;
};

namespace database {
// A row of at least eleven cells in PostEntry column order.
PostEntry row_to_post_entry(const GraphRow& row);
}  // namespace database

// These overloads must stay in the records' own namespace, because nlohmann::json finds them by
// argument-dependent lookup.
void to_json(Json& j, const PostEntry& e);
void to_json(Json& j, const NextHopResult& e);
void to_json(Json& j, const ReviewSearchResult& e);
void to_json(Json& j, const ChronologicalRatings& e);
void to_json(Json& j, const SubscriptionEntry& e);

}  // namespace tolvane
