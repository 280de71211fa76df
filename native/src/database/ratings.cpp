#include "database/ratings.hpp"

#include <limits>
#include <unordered_set>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "database/database.hpp"

namespace tolvane::database {
namespace {

// Unicode lower case, the same whatever the user's locale.
std::string lower_case(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

GraphValue text_param(std::string_view s) { return GraphValue::text(std::string(s)); }

// The existence test of a rating id: true only when the engine says the
// OPTIONAL MATCH found nothing.
Result<bool> rating_is_new(GraphConnection& conn, std::string_view rating_id) {
  auto rows = run(conn, "OPTIONAL MATCH (r:RATING {ratingId: $rating_id}) RETURN r IS NULL",
                  {{"rating_id", text_param(rating_id)}});
  if (!rows) return fail(rows.error());
  if (rows->empty() || rows->front().empty()) return false;
  const auto& c = rows->front().front();
  return c.is_bool() && c.bool_value();
}

std::string first_text(const GraphRows& rows) {
  if (rows.empty() || rows.front().empty()) return {};
  return rows.front().front().display();
}

}  // namespace

Status save_rating_steps(GraphConnection& conn, std::string_view owner, std::string_view link,
                         const RatingData& data) {
  auto is_new = rating_is_new(conn, data.id);
  if (!is_new) return fail(is_new.error());

  auto person = run(conn,
                    "MERGE (l:LINK {url: $link_url}) MERGE (u:PERSON {identifier: $did}) "
                    "ON CREATE SET u.handle = $handle, u.last_rating = '' ON MATCH SET u.handle = $handle "
                    "RETURN u.last_rating",
                    {{"link_url", text_param(link)},
                     {"did", text_param(owner)},
                     {"handle", text_param(data.handle.value_or(""))}});
  if (!person) return fail(person.error());
  const std::string previous_last = first_text(*person);

  std::vector<std::string> tags;
  tags.reserve(data.tags.size());
  for (const auto& tag : data.tags) tags.push_back(lower_case(tag));

  auto rating = run(
      conn,
      "MATCH (u:PERSON {identifier: $did}), (l:LINK {url: $link_url}) MERGE (r:RATING {ratingId: $rating_id}) "
      "ON CREATE SET r.enjoyment = $enjoyment, r.time = $time, r.tags = $tags, r.post_text = $post_text, "
      "r.review_text = $review_text, r.is_explicit_review = CASE WHEN $is_explicit_review = 1 THEN true ELSE false "
      "END, r.is_public = CASE WHEN $is_public = 1 THEN true ELSE false END, r.at_uri = $at_uri "
      "ON MATCH SET r.is_public = CASE WHEN $is_public = 1 THEN true ELSE false END, r.at_uri = $at_uri "
      "MERGE (u)-[:POSTED]->(r) MERGE (r)-[:ABOUT]->(l)",
      {{"did", text_param(owner)},
       {"link_url", text_param(link)},
       {"rating_id", text_param(data.id)},
       {"enjoyment", GraphValue::int64(data.enjoyment)},
       {"time", GraphValue::int64(data.time)},
       {"tags", GraphValue::text_list(std::move(tags))},
       {"post_text", text_param(data.post_text.value_or(""))},
       {"review_text", text_param(data.review_text.value_or(""))},
       {"is_explicit_review", GraphValue::int64(data.is_explicit_review ? 1 : 0)},
       {"is_public", GraphValue::int64(data.is_public ? 1 : 0)},
       {"at_uri", text_param(data.at_uri.value_or(""))}});
  if (!rating) return fail(rating.error());

  if (!*is_new) return {};
  auto last = run(conn, "MATCH (u:PERSON {identifier: $did}) SET u.last_rating = $rating_id",
                  {{"did", text_param(owner)}, {"rating_id", text_param(data.id)}});
  if (!last) return fail(last.error());
  if (!previous_last.empty() && previous_last != data.id) {
    auto chain = run(conn,
                     "MATCH (p:RATING {ratingId: $prev}), (r:RATING {ratingId: $rating_id}) "
                     "MERGE (p)-[:NEXTRATING]->(r) MERGE (r)-[:PREVRATING]->(p)",
                     {{"prev", text_param(previous_last)}, {"rating_id", text_param(data.id)}});
    if (!chain) return fail(chain.error());
  }
  return {};
}

Result<std::string> save_rating(GraphConnection& conn, RatingData data) {
  auto parts = split_rating_id(data.id);
  if (!parts) return fail("Invalid ID format");
  // The parts are views into data.id, which stays put for the whole call.
  const std::string owner(parts->first);
  const std::string link(parts->second);

  if (auto begin = conn.query("BEGIN TRANSACTION"); !begin) return fail(begin.error());
  if (auto steps = save_rating_steps(conn, owner, link, data); !steps) {
    // A failed statement may already have ended the transaction; whatever
    // ROLLBACK answers changes nothing for the caller.
    (void)conn.query("ROLLBACK");
    return fail(steps.error());
  }
  if (auto commit = conn.query("COMMIT"); !commit) return fail(commit.error());
  return "Captured rating for " + owner;
}

Status delete_rating(GraphConnection& conn, std::string_view rating_id) {
  const GraphParams id{{"rating_id", text_param(rating_id)}};
  auto prev = run(conn, "MATCH (t:RATING {ratingId: $rating_id})-[:PREVRATING]->(p:RATING) RETURN p.ratingId", id);
  if (!prev) return fail(prev.error());

  auto last = run(conn, "MATCH (u:PERSON) WHERE u.last_rating = $rating_id SET u.last_rating = $prev",
                  {{"rating_id", text_param(rating_id)}, {"prev", GraphValue::text(first_text(*prev))}});
  if (!last) return fail(last.error());

  constexpr std::string_view statements[] = {
      "MATCH (target:RATING {ratingId: $rating_id}) OPTIONAL MATCH (prev:RATING)-[:NEXTRATING]->(target) "
      "OPTIONAL MATCH (target)-[:NEXTRATING]->(next:RATING) WITH prev, next WHERE prev IS NOT NULL AND next IS NOT "
      "NULL MERGE (prev)-[:NEXTRATING]->(next) MERGE (next)-[:PREVRATING]->(prev)",
      "MATCH (target:RATING {ratingId: $rating_id}) OPTIONAL MATCH (target)-[r1:ABOUT]->() OPTIONAL MATCH "
      "()-[r2:POSTED]->(target) OPTIONAL MATCH (target)-[r3:NEXTRATING]->() OPTIONAL MATCH "
      "()-[r4:NEXTRATING]->(target) OPTIONAL MATCH (target)-[r5:PREVRATING]->() OPTIONAL MATCH "
      "()-[r6:PREVRATING]->(target) DELETE r1, r2, r3, r4, r5, r6",
      "MATCH (target:RATING {ratingId: $rating_id}) DELETE target",
  };
  for (auto statement : statements) {
    if (auto r = run(conn, statement, id); !r) return fail(r.error());
  }
  return {};
}

Result<std::int64_t> prune_captures(GraphConnection& conn, std::int64_t cutoff,
                                    const std::vector<std::string>& own_identifiers) {
  std::unordered_set<std::string> candidates;
  auto status = conn.each_row(
      "MATCH (r:RATING) WHERE r.time < $cutoff AND list_contains(r.tags, 'firehose-auto') AND r.is_public = false "
      "AND r.is_explicit_review = false RETURN r.ratingId",
      {{"cutoff", GraphValue::int64(cutoff)}}, [&](GraphRow& row) {
        if (!row.empty()) candidates.insert(row[0].display());
      });
  if (!status) return fail(status.error());

  std::unordered_set<std::string> protected_ids;
  status = conn.each_row(
      "MATCH (me:PERSON)-[:POSTED]->(:RATING)-[:ABOUT]->(:LINK)<-[:ABOUT]-(r:RATING) WHERE me.identifier IN $own "
      "RETURN DISTINCT r.ratingId",
      {{"own", GraphValue::text_list(own_identifiers)}}, [&](GraphRow& row) {
        if (!row.empty()) protected_ids.insert(row[0].display());
      });
  if (!status) return fail(status.error());

  std::vector<std::string> doomed;
  doomed.reserve(candidates.size());
  for (const auto& id : candidates) {
    if (!protected_ids.contains(id)) doomed.push_back(id);
  }
  if (doomed.empty()) return std::int64_t{0};

  constexpr std::size_t kBatch = 500;
  for (std::size_t start = 0; start < doomed.size(); start += kBatch) {
    const auto end = std::min(doomed.size(), start + kBatch);
    std::vector<std::string> ids(doomed.begin() + static_cast<std::ptrdiff_t>(start),
                                 doomed.begin() + static_cast<std::ptrdiff_t>(end));
    // Each id is found through the primary key. The engine answers
    // "WHERE r.ratingId IN $ids" with a scan of every rating per batch, which
    // makes a large pruning quadratic.
    auto r = run(conn, "UNWIND $ids AS id MATCH (r:RATING {ratingId: id}) DETACH DELETE r",
                 {{"ids", GraphValue::text_list(std::move(ids))}});
    if (!r) return fail(r.error());
  }
  if (auto r = run(conn, "MATCH (l:LINK) WHERE NOT (l)<-[:ABOUT]-(:RATING) DELETE l"); !r) return fail(r.error());
  if (auto r = run(conn, "MATCH (u:PERSON) WHERE NOT (u)-[:POSTED]->(:RATING) DELETE u"); !r) return fail(r.error());
  if (auto r = rebuild_last_rating_pointers(conn); !r) return fail(r.error());
  return static_cast<std::int64_t>(doomed.size());
}

std::optional<std::int64_t> capture_cutoff(std::int64_t now, std::int64_t days) {
  std::int64_t seconds = 0;
  std::int64_t cutoff = 0;
  if (__builtin_mul_overflow(days, std::int64_t{86400}, &seconds)) return std::nullopt;
  if (__builtin_sub_overflow(now, seconds, &cutoff)) return std::nullopt;
  return cutoff;
}

}  // namespace tolvane::database
