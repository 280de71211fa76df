// The one-shot move of ratings whose links were stored before every link was
// canonicalised.

#include <iostream>

#include "database/database.hpp"
#include "links/links.hpp"
#include "database/ratings.hpp"

namespace tolvane::database {
namespace {

std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

RatingData moved_rating(const GraphRow& row, std::string new_id) {
  RatingData data;
  data.id = std::move(new_id);
  data.handle = non_empty(row[1].display());
  data.enjoyment = cell::integer(row[4]);
  data.time = cell::integer(row[5]);
  data.tags = cell::strings(row[6]);
  data.post_text = non_empty(row[7].display());
  data.review_text = non_empty(row[8].display());
  data.is_explicit_review = cell::boolean(row[9]);
  data.is_public = cell::boolean(row[10]);
  data.at_uri = non_empty(row[11].display());
  return data;
}

Result<bool> rating_exists(GraphConnection& conn, const std::string& id) {
  auto rows = run(conn, "OPTIONAL MATCH (r:RATING {ratingId: $id}) RETURN r IS NULL", {{"id", GraphValue::text(id)}});
  if (!rows) return fail(rows.error());
  if (rows->empty() || rows->front().empty()) return false;
  const auto& c = rows->front().front();
  return c.is_bool() && !c.bool_value();
}

Result<std::int64_t> repair(GraphConnection& conn) {
  auto rows = run(conn,
                  "MATCH (p:PERSON)-[:POSTED]->(r:RATING)-[:ABOUT]->(l:LINK) WHERE NOT list_contains(r.tags, "
                  "'firehose-auto') RETURN p.identifier, p.handle, l.url, r.ratingId, r.enjoyment, r.time, r.tags, "
                  "r.post_text, r.review_text, r.is_explicit_review, r.is_public, r.at_uri");
  if (!rows) return fail(rows.error());

  std::int64_t handled = 0;
  for (const auto& row : *rows) {
    if (row.size() < 12) continue;
    const std::string& stored_link = row[2].display();
    const std::string canonical = firehose::minimize_link(stored_link);
    if (canonical.empty() || canonical == stored_link) continue;

    const std::string& old_id = row[3].display();
    std::string new_id = row[0].display() + ":" + canonical;
    auto exists = rating_exists(conn, new_id);
    if (!exists) return fail(exists.error());

    if (new_id == old_id) {
      // The id already carries the canonical link while its LINK does not.
      // Deleting "the old rating" would delete the one being kept, so save
      // it again under the same id, which links it to the canonical LINK,
      // then drop only its edge to the old LINK. In this order a failure
      // leaves at worst a second edge, which the next open removes.
      auto saved = save_rating(conn, moved_rating(row, new_id));
      if (!saved) return fail(saved.error());
      auto r = run(conn,
                   "MATCH (r:RATING {ratingId: $id})-[a:ABOUT]->(l:LINK {url: $url}) DELETE a",
                   {{"id", GraphValue::text(old_id)}, {"url", GraphValue::text(stored_link)}});
      if (!r) return fail(r.error());
      std::cout << "Migration: " << old_id << " -> " << new_id << '\n';
      ++handled;
      continue;
    }

    if (!*exists) {
      auto saved = save_rating(conn, moved_rating(row, new_id));
      if (!saved) return fail(saved.error());
    }
    if (auto deleted = delete_rating(conn, old_id); !deleted) return fail(deleted.error());
    std::cout << "Migration: " << old_id << " -> " << new_id
              << (*exists ? " (already there, removed the extra copy)" : "") << '\n';
    ++handled;
  }

  if (handled > 0) {
    if (auto r = run(conn, "MATCH (l:LINK) WHERE NOT (l)<-[:ABOUT]-(:RATING) DELETE l"); !r) return fail(r.error());
    std::cout << "Migration: moved " << handled << " rating(s) to their minimal link" << std::endl;
  }
  return handled;
}

}  // namespace

Result<std::int64_t> repair_unminimized_links(GraphConnection& conn) {
  auto handled = repair(conn);
  if (!handled) {
    std::cerr << "Migration: could not repair links (will retry next start): " << handled.error() << std::endl;
    return handled;
  }
  // A failure to store the flag only means the repair runs again next time
  // and finds nothing left to move.
  (void)save_config(conn, kRepairFlagKey, "1");
  return handled;
}

}  // namespace tolvane::database
