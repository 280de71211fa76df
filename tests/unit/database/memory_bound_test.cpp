// The store under a buffer pool far smaller than its work: writes and reads
// keep answering, and a write that the engine could not finish leaves
// nothing behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "database/queries.hpp"
#include "database/ratings.hpp"
#include "sanitizer_build.hpp"
#include "store_snapshot.hpp"
#include "test_support.hpp"

using namespace tolvane;

namespace {

// With two query threads the engine starts in about 9 MiB; at 10 MiB a
// store of a few thousand ratings outgrows the pool when a commit folds its
// writes into the file (the program's pool is 256 MiB, which a store of
// about 600,000 ratings outgrew the same way).
constexpr GraphMemory kSmallPool{.buffer_pool_bytes = std::uint64_t{10} << 20,
                                 .max_threads = 2,
                                 .checkpoint_bytes = std::uint64_t{256} << 10};

OpenDb open_store(const std::string& path, const GraphMemory& memory) {
  testing::internal::CaptureStdout();
  auto opened = database::open_db(path, memory);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
  return std::move(opened).value();
}

// Rating i of `people` people, each person's ratings chained in time order.
RatingData rating(int i, int people, std::size_t review_bytes = 40) {
  RatingData d;
  d.id = "did:plc:p" + std::to_string(i % people) + ":site" + std::to_string(i) + ".test/page";
  d.handle = "p" + std::to_string(i % people) + ".test";
  d.enjoyment = i % 10 + 1;
  d.time = 1'000 + i;
  d.tags = {"t"};
  d.post_text = "post " + std::to_string(i);
  d.review_text = std::string(review_bytes, 'r');
  d.is_public = i % 2 == 0;
  d.at_uri = "at://did:plc:p/io.tolvane.rating/" + std::to_string(i);
  return d;
}

std::vector<RatingData> ratings(int from, int to, int people) {
  std::vector<RatingData> out;
  for (int i = from; i < to; ++i) out.push_back(rating(i, people));
  return out;
}

std::int64_t count(GraphConnection& conn, std::string_view statement) {
  auto rows = database::run(conn, statement);
  EXPECT_TRUE(rows.ok()) << statement << ": " << (rows.ok() ? "" : rows.error());
  return rows.ok() && !rows->empty() ? cell::integer(rows->front().front()) : -1;
}

std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

}  // namespace

// Grown in groups as a pull and the listener store them, past what the pool
// holds: no save fails, nothing is stored twice, every read of the page
// answers, and later writes still succeed.
TEST(MemoryBound, AStoreGrownPastItsPoolKeepsAnswering) {
  test::TempDir dir;
  auto store = open_store(dir.file("t.db"), kSmallPool);
  auto& conn = store.conn;
  // Sanitizer builds run the engine many times slower; 2,000 still outgrow
  // the pool.
  const int total = test::kSanitizerBuild ? 2'000 : 3'000;
  for (int people : {1, 50}) {
    SCOPED_TRACE("people " + std::to_string(people));
    const int from = people == 1 ? 0 : total;
    testing::internal::CaptureStderr();
    for (int start = from; start < from + total; start += 1'000) {
      for (const auto& answer : database::save_ratings(conn, ratings(start, start + 1'000, people))) {
        ASSERT_TRUE(answer.ok()) << answer.error();
      }
    }
    testing::internal::GetCapturedStderr();
  }
  EXPECT_GT(conn.buffer_pool_bytes(), kSmallPool.buffer_pool_bytes) << "the test never reached the pool's bound";
  EXPECT_EQ(count(conn, "MATCH (r:RATING) RETURN count(*)"), 2 * total);
  EXPECT_EQ(count(conn, "MATCH (r:RATING) RETURN count(DISTINCT r.ratingId)"), 2 * total);
  EXPECT_EQ(count(conn, "MATCH (:PERSON)-[e:POSTED]->(:RATING) RETURN count(e)"), 2 * total);
  // One chain of `total`, then 50 people of whom p0 goes on from it.
  EXPECT_EQ(count(conn, "MATCH (:RATING)-[e:NEXTRATING]->(:RATING) RETURN count(e)"), 2 * total - 50);

  auto posts = database::get_all_posts(conn, 20);
  ASSERT_TRUE(posts.ok()) << posts.error();
  ASSERT_EQ(posts->size(), 20u);
  EXPECT_EQ(posts->front().time, 1'000 + 2 * total - 1);
  auto ids = database::get_all_rating_ids(conn);
  ASSERT_TRUE(ids.ok()) << ids.error();
  EXPECT_EQ(ids->size(), std::size_t(2 * total));
  EXPECT_EQ(ids->front(), rating(2 * total - 1, 50).id);
  auto mine = database::get_posts_by_did(conn, "did:plc:p0");
  ASSERT_TRUE(mine.ok()) << mine.error();
  EXPECT_EQ(mine->size(), 50u);
  auto by_url = database::get_posts_by_url(conn, "site7.test/page");
  ASSERT_TRUE(by_url.ok()) << by_url.error();
  EXPECT_EQ(by_url->size(), 1u);
  for (const char* query : {"", "post 12"}) {
    auto found = database::search_reviews(conn, query);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(found->size(), 50u) << query;
  }
  auto hop = database::get_next_hop(conn, "site7.test/page");
  ASSERT_TRUE(hop.ok()) << hop.error();
  auto window = database::get_chronological_ratings(conn, rating(7, 1).id, 5, 5);
  ASSERT_TRUE(window.ok()) << window.error();
  ASSERT_TRUE(window->has_value());
  EXPECT_EQ((*window)->next_ratings.size(), 5u);

  auto more = database::save_rating(conn, rating(2 * total, 50));
  EXPECT_TRUE(more.ok()) << more.error();
}

// A transaction that fails for want of memory after its first rating is
// written leaves every table as it was, and the store goes on to save a
// batch exactly as single saves do.
TEST(MemoryBound, AWriteThatRanOutOfMemoryLeavesNothingBehind) {
  test::TempDir dir;
  GraphMemory pool = kSmallPool;
  pool.buffer_pool_bytes = std::uint64_t{32} << 20;
  auto store = open_store(dir.file("batch.db"), pool);
  auto single = open_store(dir.file("single.db"), database::kStoreMemory);
  const auto history = ratings(0, 12, 7);
  for (auto* conn : {&store.conn, &single.conn}) {
    for (const auto& answer : database::save_ratings(*conn, history)) ASSERT_TRUE(answer.ok()) << answer.error();
  }
  const std::string before = test::store_snapshot(store.conn);

  ASSERT_TRUE(store.conn.query("BEGIN TRANSACTION").ok());
  const auto first = rating(12, 7);
  ASSERT_TRUE(database::save_rating_steps(store.conn, "did:plc:p6", "site12.test/page", first).ok());
  // Larger than the whole pool: the engine cannot hold it.
  const auto huge = rating(13, 7, std::size_t{40} << 20);
  EXPECT_FALSE(database::save_rating_steps(store.conn, "did:plc:p3", "site13.test/page", huge).ok());
  (void)store.conn.query("ROLLBACK");
  EXPECT_EQ(test::first_difference(before, test::store_snapshot(store.conn)), "");

  const auto next = ratings(12, 24, 7);
  testing::internal::CaptureStderr();
  const auto together = database::save_ratings(store.conn, next);
  testing::internal::GetCapturedStderr();
  for (const auto& r : next) ASSERT_TRUE(database::save_rating(single.conn, r).ok());
  for (const auto& answer : together) EXPECT_TRUE(answer.ok()) << answer.error();
  // The engine opened afresh lays its rows out anew: the same rows, in
  // another order.
  EXPECT_EQ(test::first_difference(sorted_lines(test::store_snapshot(single.conn)),
                                   sorted_lines(test::store_snapshot(store.conn))),
            "");
}
