/*
 * Times a set of graph queries against a fresh database file and prints one line per query, so
 * that different ways of writing the same insert or match can be compared. Each of three rounds
 * builds its rows in memory, then inserts links and ratings, reads the ratings back in several
 * forms, and finally joins them into a chain. Reads and chain depend on the inserts before them in
 * the same round. Nothing is asserted, so a query that fails shows up only as its error text at
 * the end of its line.
 */
#include <gtest/gtest.h>
#include <chrono>
#include <iostream>
#include "database/database.hpp"
#include "test_support.hpp"
using namespace tolvane;
TEST(Probe, Speed) {
  test::TempDir dir;
  auto db = database::open_db(dir.file("p.db"));
  auto& c = db->conn;
  // The clock starts after the caller has built the GraphValue, so turning the vectors into
  // parameters is not measured, while the run call is.
  auto timed = [&](std::string name, std::string_view q, GraphValue rows) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = database::run(c, q, {{"rows", std::move(rows)}});
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "T " << name << " " << ms << " ms " << (r ? "" : r.error()) << "\n";
  };
  const int n = 1000;
  for (int round = 0; round < 3; ++round) {
    // The round number keeps ids apart between rounds: item 5 is r0_id5 first and r1_id5 next. All
    // rounds share one database, so later ones run against the rows left by earlier ones.
    std::string p = "r" + std::to_string(round) + "_";
    std::vector<std::vector<std::string>> rat, rat2, rat3, links, pairs_about, pairs_chain;
    std::vector<std::string> urls;
    for (int i = 0; i < n; ++i) {
      std::string id = p + "id" + std::to_string(i);
      rat.push_back({id, "4", "1000", "", "review", "0", "1", "at://x/y/" + std::to_string(i), "music", "long read"});
      rat2.push_back({id + "b", "4", "1000", "", "review", "0", "1", "at://x/y/" + std::to_string(i)});
      rat3.push_back({id + "c", "4", "1000", "", "review", "0", "1", "at://x/y/" + std::to_string(i)});
      urls.push_back(p + "site" + std::to_string(i));
      pairs_about.push_back({id, p + "site" + std::to_string(i)});
      // Item 0 has no predecessor, so 1000 items give 999 pairs, from id0 and id1 up to id998 and
      // id999.
      if (i) pairs_chain.push_back({p + "id" + std::to_string(i - 1), id});
    }
    timed("links", "UNWIND $rows AS url CREATE (:LINK {url: url})", GraphValue::text_list(urls));
    // Query list positions count from 1, so row[1] is the id and row[8] the at_uri. Everything
    // from position 9 on becomes tags, here music and long read.
    timed("rating full", "UNWIND CAST($rows AS STRING[][]) AS row CREATE (:RATING {ratingId: row[1], enjoyment: CAST(row[2] AS INT64), time: CAST(row[3] AS INT64), tags: CAST(list_slice(row, 9, size(row)) AS STRING[]), post_text: row[4], review_text: row[5], is_explicit_review: row[6] = '1', is_public: row[7] = '1', at_uri: row[8]})", GraphValue::text_rows(rat));
    timed("rating no tags", "UNWIND CAST($rows AS STRING[][]) AS row CREATE (:RATING {ratingId: row[1], enjoyment: CAST(row[2] AS INT64), time: CAST(row[3] AS INT64), post_text: row[4], review_text: row[5], is_explicit_review: row[6] = '1', is_public: row[7] = '1', at_uri: row[8]})", GraphValue::text_rows(rat2));
    timed("read one", "UNWIND CAST($rows AS STRING[][]) AS row MATCH (p:RATING {ratingId: row[1]}) RETURN count(*)", GraphValue::text_rows(pairs_chain));
    timed("read one with", "UNWIND CAST($rows AS STRING[][]) AS row WITH row[1] AS a MATCH (p:RATING {ratingId: a}) RETURN count(*)", GraphValue::text_rows(pairs_chain));
    timed("read pair with", "UNWIND CAST($rows AS STRING[][]) AS row WITH row[1] AS a, row[2] AS b MATCH (p:RATING {ratingId: a}) MATCH (r:RATING {ratingId: b}) RETURN count(*)", GraphValue::text_rows(pairs_chain));
    timed("read pair with2", "UNWIND CAST($rows AS STRING[][]) AS row WITH row[1] AS a, row[2] AS b MATCH (p:RATING {ratingId: a}) WITH p, b MATCH (r:RATING {ratingId: b}) RETURN count(*)", GraphValue::text_rows(pairs_chain));
    timed("read one flat", "UNWIND $rows AS id MATCH (p:RATING {ratingId: id}) RETURN count(*)", GraphValue::text_list(urls));
    timed("create chain with2", "UNWIND CAST($rows AS STRING[][]) AS row WITH row[1] AS a, row[2] AS b MATCH (p:RATING {ratingId: a}) WITH p, b MATCH (r:RATING {ratingId: b}) CREATE (p)-[:NEXTRATING]->(r), (r)-[:PREVRATING]->(p)", GraphValue::text_rows(pairs_chain));
  }
}
