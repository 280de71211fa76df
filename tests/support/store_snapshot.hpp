#pragma once
// A whole store as text, to show that two ways of writing the same history
// leave the same store: every table row and the answers of the store's
// reads. The test program links the store (tolvane_database) itself.

#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "database/queries.hpp"
#include "database/records.hpp"

namespace tolvane::test {

// Everything the store holds, table by table in the engine's own row order
// (which decides the order of ties in every read), with null told apart from
// the empty text, then the answers of the store's reads.
// The engine gives rows of equal sort keys in no fixed order, even from one
// store: within each run of equal times, entries are put in text order.
inline Json without_tie_order(Json j) {
  if (j.is_object()) {
    for (auto& [_, v] : j.items()) v = without_tie_order(v);
  } else if (j.is_array()) {
    for (auto& v : j) v = without_tie_order(v);
    auto key = [](const Json& v) {
      if (!v.is_object()) return Json();
      return v.contains("time") ? v["time"] : v.value("next_time", Json());
    };
    for (std::size_t start = 0; start < j.size();) {
      std::size_t end = start + 1;
      while (end < j.size() && key(j[end]) == key(j[start])) ++end;
      std::sort(j.begin() + static_cast<std::ptrdiff_t>(start), j.begin() + static_cast<std::ptrdiff_t>(end),
                [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
      start = end;
    }
  }
  return j;
}

inline std::string store_snapshot(GraphConnection& conn) {
  std::string out;
  auto dump = [&](std::string_view statement) {
    auto rows = database::run(conn, statement);
    if (!rows) return out += "error: " + rows.error() + "\n", void();
    for (const auto& row : *rows) {
      for (const auto& cell : row) out += (cell.is_null() ? std::string("<null>") : cell.display()) + "|";
      out += "\n";
    }
  };
  dump("MATCH (n:PERSON) RETURN n.identifier, n.handle, n.last_rating");
  dump("MATCH (n:LINK) RETURN n.url");
  dump("MATCH (n:RATING) RETURN n.ratingId, n.enjoyment, n.time, n.tags, n.post_text, n.review_text, "
       "n.is_explicit_review, n.is_public, n.at_uri");
  dump("MATCH (a:PERSON)-[:POSTED]->(b:RATING) RETURN a.identifier, b.ratingId");
  dump("MATCH (a:RATING)-[:ABOUT]->(b:LINK) RETURN a.ratingId, b.url");
  dump("MATCH (a:RATING)-[:NEXTRATING]->(b:RATING) RETURN a.ratingId, b.ratingId");
  dump("MATCH (a:RATING)-[:PREVRATING]->(b:RATING) RETURN a.ratingId, b.ratingId");

  auto add = [&](const auto& result) {
    out += result ? without_tie_order(Json(*result)).dump() + "\n" : "error: " + result.error() + "\n";
  };
  add(database::get_all_posts(conn, 1000));
  // Newest first, ties in any order: compared as a set (get_all_posts shows the order).
  auto all_ids = database::get_all_rating_ids(conn);
  if (all_ids) std::sort(all_ids->begin(), all_ids->end());
  add(all_ids);
  for (auto term : {"", "review"}) add(database::search_reviews(conn, term));
  std::vector<std::string> people, links, ids;
  auto keys = [&](std::string_view statement, std::vector<std::string>& into) {
    auto rows = database::run(conn, statement);
    if (rows)
      for (const auto& row : *rows) into.push_back(row[0].display());
  };
  keys("MATCH (n:PERSON) RETURN n.identifier", people);
  keys("MATCH (n:LINK) RETURN n.url", links);
  keys("MATCH (n:RATING) RETURN n.ratingId", ids);
  for (const auto& p : people) add(database::get_posts_by_did(conn, p));
  for (const auto& l : links) {
    add(database::get_posts_by_url(conn, l));
    add(database::get_next_hop(conn, l));
  }
  for (const auto& id : ids) {
    auto chrono = database::get_chronological_ratings(conn, id, 5, 5);
    out += chrono && *chrono ? without_tie_order(Json(**chrono)).dump() + "\n" : "none\n";
  }
  // These two are sets, in no fixed order from one run to the next.
  for (auto set : {database::get_cohort_urls(conn, people), database::get_people_with_shared_interests(conn, people)}) {
    std::sort(set.begin(), set.end());
    out += Json(set).dump() + "\n";
  }
  return out;
}

// "" when both are the same; else the first line where they part.
inline std::string first_difference(const std::string& expected, const std::string& actual) {
  std::istringstream a(expected), b(actual);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(a, la));
    const bool more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) return "";
    if (more_a != more_b || la != lb)
      return "line " + std::to_string(line) + "\n  first:  " + (more_a ? la : "<end>") + "\n  second: " +
             (more_b ? lb : "<end>");
  }
}


}  // namespace tolvane::test
