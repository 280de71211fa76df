/*
 * Turns a positional row of graph cells into a PostEntry, and turns result records into JSON
 * objects. The two halves meet only in the record types: the row reader fills a PostEntry by cell
 * index, and the writers copy fields out under string keys. No state is kept between calls.
 */
#include "database/records.hpp"

#include <cassert>

namespace tolvane {

namespace database {

PostEntry row_to_post_entry(const GraphRow& row) {
  // The check vanishes when NDEBUG is defined, so the caller's query must return the eleven
  // columns in this order. Cells past row[10] are ignored.
  assert(row.size() >= 11 && "a PostEntry row has eleven cells");
  PostEntry e;
  e.rating_id = cell::text(row[0]);
  e.url = cell::text(row[1]);
  e.enjoyment = cell::integer(row[2]);
  e.time = cell::integer(row[3]);
  e.tags = cell::strings(row[4]);
  e.handle = cell::text(row[5]);
  e.post_text = cell::text(row[6]);
  e.review_text = cell::text(row[7]);
  e.is_explicit_review = cell::boolean(row[8]);
  e.is_public = cell::boolean(row[9]);
  e.at_uri = cell::text(row[10]);
  return e;
}

}  // namespace database

// Each writer builds its object key by key: ordered_json keeps insertion
// order, and the page (and any feed script) sees the keys in field order.

void to_json(Json& j, const PostEntry& e) {
  j = Json::object();
  j["rating_id"] = e.rating_id;
  j["url"] = e.url;
  j["enjoyment"] = e.enjoyment;
  j["time"] = e.time;
  j["tags"] = e.tags;
  j["handle"] = e.handle;
  j["post_text"] = e.post_text;
  j["review_text"] = e.review_text;
  j["is_explicit_review"] = e.is_explicit_review;
  j["is_public"] = e.is_public;
  j["at_uri"] = e.at_uri;
}

void to_json(Json& j, const NextHopResult& e) {
  j = Json::object();
  j["source_did"] = e.source_did;
  j["source_url"] = e.source_url;
  j["next_url"] = e.next_url;
  j["next_rating_id"] = e.next_rating_id;
  j["next_time"] = e.next_time;
}

void to_json(Json& j, const ReviewSearchResult& e) {
  j = Json::object();
  j["rating_id"] = e.rating_id;
  j["url"] = e.url;
  j["handle"] = e.handle;
  j["enjoyment"] = e.enjoyment;
  j["time"] = e.time;
  j["review_text"] = e.review_text;
  j["post_text"] = e.post_text;
  j["tags"] = e.tags;
}

void to_json(Json& j, const ChronologicalRatings& e) {
  j = Json::object();
  j["start"] = e.start;
  // Each element goes through the PostEntry writer above, so a key added there also appears here
  // and in start. A list with no neighbours becomes an empty array, not null.
  j["previous_ratings"] = e.previous_ratings;
  j["next_ratings"] = e.next_ratings;
}

void to_json(Json& j, const SubscriptionEntry& e) {
  j = Json::object();
  j["did"] = e.did;
  j["label"] = e.label;
}

}  // namespace tolvane
