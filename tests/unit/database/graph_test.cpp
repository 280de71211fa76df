// The engine's memory bound: every read of the store answers the same under
// the bounded buffer pool as under the engine's default one, on a store much
// larger than the pool, so that the reads run with pages being evicted.

#include "database/graph.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bulk_ratings.hpp"
#include "database/database.hpp"
#include "database/queries.hpp"
#include "test_support.hpp"

namespace tolvane {
namespace {

// Large enough that its reads need more than the small pool below, small
// enough to build in seconds on two cores.
constexpr int kRatings = 200'000;
// The store's own setting, made smaller so that the reads of a store of
// kRatings need eviction (the store's own pool holds all of them at once):
// still large enough for the working memory of the heaviest read at this
// size (every rating id sorted by time).
constexpr GraphMemory kSmallPool{.buffer_pool_bytes = std::uint64_t{64} << 20,
                                 .max_threads = database::kStoreMemory.max_threads};

template <class T>
std::string answer(Result<T> r) {
  if (!r) return "error: " + r.error();
  return Json(*r).dump();
}

std::string answer(Result<std::optional<ChronologicalRatings>> r) {
  if (!r) return "error: " + r.error();
  return *r ? Json(**r).dump() : "none";
}

std::string sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return Json(v).dump();
}

// Every read the store makes, named, with its answer as text.
std::vector<std::pair<std::string, std::string>> every_read(GraphConnection& c) {
  const std::vector<std::string> own = {"Tolvane", "did:plc:me"};
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&](std::string name, std::string text) { out.emplace_back(std::move(name), std::move(text)); };
  add("config", answer(database::get_config(c, database::kRepairFlagKey)));
  add("newest 20", answer(database::get_all_posts(c, 20)));
  add("newest 5000", answer(database::get_all_posts(c, 5000)));
  auto by_did = database::get_posts_by_did(c, test::bulk_person(500));
  // A rating in the middle of that person's chain (newest first).
  const std::string middle = by_did && by_did->size() > 4 ? (*by_did)[4].rating_id : "";
  add("posts by did", answer(std::move(by_did)));
  add("posts by url", answer(database::get_posts_by_url(c, test::kBulkHub)));
  add("search", answer(database::search_reviews(c, "needle")));
  add("empty search", answer(database::search_reviews(c, "")));
  add("all rating ids", answer(database::get_all_rating_ids(c)));
  add("next hop", answer(database::get_next_hop(c, test::kBulkHub)));
  add("chronological", answer(database::get_chronological_ratings(c, middle, 9, 9)));
  auto subscriptions = database::get_subscriptions(c);
  std::vector<std::string> dids;
  if (subscriptions) {
    for (const auto& s : *subscriptions) dids.push_back(Json(s).dump());
  }
  add("subscriptions", subscriptions ? sorted(dids) : "error: " + subscriptions.error());
  add("cohort urls", sorted(database::get_cohort_urls(c, own)));
  add("shared interests", sorted(database::get_people_with_shared_interests(c, own)));
  return out;
}

struct PoolFigures {
  std::uint64_t limit = 0;
  std::uint64_t usage = 0;
};

PoolFigures pool_figures(GraphConnection& c) {
  auto rows = c.query("CALL bm_info() RETURN mem_limit, mem_usage");
  if (!rows || rows->empty() || (*rows)[0].size() < 2) return {};
  return {static_cast<std::uint64_t>(cell::integer((*rows)[0][0])),
          static_cast<std::uint64_t>(cell::integer((*rows)[0][1]))};
}

class BoundedPool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const auto statements = test::write_bulk_ratings(kRatings, dir_->path() / "csv");
    auto opened = database::open_db(path(), GraphMemory{});
    ASSERT_TRUE(opened.ok()) << opened.error();
    for (const auto& statement : statements) {
      auto done = opened->conn.query(statement);
      ASSERT_TRUE(done.ok()) << statement << ": " << done.error();
    }
    std::filesystem::remove_all(dir_->path() / "csv");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path() { return dir_->file("tolvane.db"); }

  static std::vector<std::pair<std::string, std::string>> reads_under(const GraphMemory& memory,
                                                                       PoolFigures* figures = nullptr) {
    auto opened = database::open_db(path(), memory);
    if (!opened) return {{"open", opened.error()}};
    auto reads = every_read(opened->conn);
    if (figures) *figures = pool_figures(opened->conn);
    return reads;
  }

  static test::TempDir* dir_;
};

test::TempDir* BoundedPool::dir_ = nullptr;

TEST_F(BoundedPool, EveryReadAnswersAsUnderTheDefaultPool) {
  PoolFigures unbounded;
  const auto expected = reads_under(GraphMemory{}, &unbounded);
  // Under the default pool the reads hold more than the small pool has, so
  // under the small pool they can only run by evicting pages.
  EXPECT_GT(unbounded.usage, kSmallPool.buffer_pool_bytes);
  ASSERT_EQ(expected.size(), 13u);
  for (const auto& [name, text] : expected) {
    EXPECT_EQ(text.rfind("error", 0), std::string::npos) << name << ": " << text;
    EXPECT_NE(text, "[]") << name << " found nothing, so it checks nothing";
  }

  for (const GraphMemory& memory : {kSmallPool, database::kStoreMemory}) {
    SCOPED_TRACE("pool of " + std::to_string(memory.buffer_pool_bytes >> 20) + " MiB");
    PoolFigures figures;
    const auto bounded = reads_under(memory, &figures);
    ASSERT_EQ(bounded.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(bounded[i].first, expected[i].first);
      // Answers run to megabytes: on a difference, show where they part.
      const auto& [want, got] = std::pair<const std::string&, const std::string&>(expected[i].second, bounded[i].second);
      const auto at = std::mismatch(want.begin(), want.end(), got.begin(), got.end()).first - want.begin();
      EXPECT_TRUE(want == got) << expected[i].first << " differs from character " << at << ": default pool \""
                               << want.substr(at, 80) << "\", bounded \"" << got.substr(at, 80) << "\" ("
                               << want.size() << " and " << got.size() << " characters)";
    }
    EXPECT_EQ(figures.limit, memory.buffer_pool_bytes);
    EXPECT_LE(figures.usage, figures.limit);
  }
}

// The engine keeps what a connection prepares until the connection closes:
// running one read many times must not keep a copy per run.
TEST(GraphConnection, RunningAStatementAgainKeepsNoMoreMemory) {
  test::TempDir dir;
  auto opened = database::open_db(dir.file("tolvane.db"));
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto run = [&](int times) {
    for (int i = 0; i < times; ++i) {
      auto done = database::get_config(opened->conn, "key" + std::to_string(i % 7));
      ASSERT_TRUE(done.ok()) << done.error();
    }
  };
  run(100);  // the engine's caches and the allocator settle
  const auto before = mallinfo2().uordblks;
  run(3000);
  const auto after = mallinfo2().uordblks;
  // A prepared statement kept per run took about 5 KiB for this one: 3,000
  // runs held about 16 MiB.
  EXPECT_LT(after, before + (std::size_t{4} << 20)) << "grew by " << ((after - before) >> 10) << " KiB";
}

// Committed changes are held in memory until a checkpoint: with the log's
// threshold made small through the store's setting, many writes keep
// little; under the engine's own threshold 2,000 of them held 53 MB.
TEST(GraphConnection, WritesAreReleasedAtEachCheckpoint) {
  test::TempDir dir;
  GraphMemory memory = database::kStoreMemory;
  memory.checkpoint_bytes = 16 << 10;  // a checkpoint every ~300 of these writes
  auto opened = database::open_db(dir.file("tolvane.db"), memory);
  ASSERT_TRUE(opened.ok()) << opened.error();
  const auto before = mallinfo2().uordblks;
  for (int i = 0; i < 2000; ++i) {
    auto done = database::save_config(opened->conn, "key", std::to_string(i));
    ASSERT_TRUE(done.ok()) << done.error();
  }
  const auto after = mallinfo2().uordblks;
  EXPECT_LT(after, before + (std::size_t{16} << 20)) << "grew by " << ((after - before) >> 10) << " KiB";
}

// A writer may keep the engine from folding its log at a commit and fold it
// in a step of its own; outside that, commits fold at the threshold again,
// and what was committed with the fold deferred survives a reopening.
TEST(GraphConnection, CheckpointsCanBeDeferredAndRunApart) {
  test::TempDir dir;
  GraphMemory memory = database::kStoreMemory;
  memory.checkpoint_bytes = 16 << 10;
  auto write = [](GraphConnection& conn, int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_TRUE(database::save_config(conn, "key" + std::to_string(i), "value").ok());
  };
  {
    auto opened = database::open_db(dir.file("tolvane.db"), memory);
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto& conn = opened->conn;
    ASSERT_TRUE(conn.checkpoint().ok());
    EXPECT_EQ(conn.log_bytes(), 0u);
    {
      auto deferred = conn.defer_checkpoints();
      write(conn, 0, 1000);
      EXPECT_GE(conn.log_bytes(), memory.checkpoint_bytes * 4);
    }
    EXPECT_TRUE(conn.checkpoint_due());
    ASSERT_TRUE(conn.checkpoint().ok());
    EXPECT_EQ(conn.log_bytes(), 0u);
    EXPECT_FALSE(conn.checkpoint_due());

    // Folding by itself again: the log never grows far past the threshold.
    std::uint64_t largest = 0;
    for (int i = 1000; i < 2000; ++i) {
      write(conn, i, i + 1);
      largest = std::max(largest, conn.log_bytes());
    }
    EXPECT_LT(largest, memory.checkpoint_bytes * 2);

    auto deferred = conn.defer_checkpoints();
    write(conn, 2000, 2100);
  }
  auto again = database::open_db(dir.file("tolvane.db"), memory);
  ASSERT_TRUE(again.ok()) << again.error();
  for (const char* key : {"key0", "key999", "key1999", "key2099"}) {
    auto value = database::get_config(again->conn, key);
    ASSERT_TRUE(value.ok()) << value.error();
    EXPECT_EQ(*value, "value") << key;
  }
}

}  // namespace
}  // namespace tolvane
