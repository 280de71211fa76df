// The store's reads on stores of 10,000, 100,000 and 1,000,000 ratings, each
// three ways: "store" under the store's own memory setting, "store_default_pool"
// under the engine's default settings, and "floor": the same statement run
// straight through the engine, stepping over every row and converting nothing.
//
// Stores are built once with the engine's bulk import and kept beside the
// benchmark program (bench-stores/), keyed by layout version and size; their
// shape is described in tests/support/bulk_ratings.hpp.
//
// The engine runs each query on several threads, so a busy machine moves
// single figures a lot: CPU is the whole process's (every engine thread),
// which a busy machine disturbs less than the wall time. Compare medians of
// interleaved repetitions:
//   tolvane_bench --benchmark_filter=^queries/ --benchmark_repetitions=5 \
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// At 1,000,000 ratings one run of each shows that it answers and roughly how
// fast: --benchmark_filter=/1000000/ --benchmark_min_time=0.01

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "database/database.hpp"
#include "database/graph.hpp"
#include "kuzu.hpp"
#include "database/queries.hpp"
#include "bulk_ratings.hpp"
#include "store_fixture.hpp"

namespace fs = std::filesystem;

namespace tolvane {
namespace {

constexpr const char* kHub = test::kBulkHub;
constexpr const char* kLayout = "v1";

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// --- building a store ---------------------------------------------------------

void build_store(int n, const fs::path& dir, const fs::path& db_path) {
  fs::remove_all(dir);
  const auto statements = test::write_bulk_ratings(n, dir / "csv");
  {
    auto opened = database::open_db(db_path.string());
    check(opened.ok(), opened.ok() ? "" : opened.error());
    GraphConnection& conn = opened->conn;
    for (const auto& statement : statements) {
      auto done = conn.query(statement);
      check(done.ok(), done.ok() ? "" : statement + ": " + done.error());
    }
    auto count = conn.query("MATCH (r:RATING) RETURN count(r)");
    check(count.ok() && cell::integer((*count)[0][0]) == n, "the store did not get its ratings");
  }
  fs::remove_all(dir / "csv");
  std::ofstream(dir / ".complete") << n << '\n';
}

fs::path store_dir(int n) {
  return fs::read_symlink("/proc/self/exe").parent_path() / "bench-stores" /
         ("queries-" + std::string(kLayout) + "-" + std::to_string(n));
}

// --- the queries --------------------------------------------------------------

using TextParams = std::vector<std::pair<std::string, std::string>>;

struct Query {
  std::string name;
  std::string statement;  // what the store runs, for the floor
  TextParams params;      // none: run as a plain query, as the store does
  std::function<std::size_t(GraphConnection&)> store;
};

template <class T>
std::size_t count_of(Result<std::vector<T>> r) {
  check(r.ok(), r.ok() ? "" : r.error());
  return r->size();
}

const std::string kPostColumns =
    "RETURN r.ratingId, l.url, r.enjoyment, r.time, r.tags, p.handle, r.post_text, r.review_text, "
    "r.is_explicit_review, r.is_public, r.at_uri ORDER BY r.time DESC LIMIT ";

std::vector<Query> queries() {
  const std::vector<std::string> own = {"Tolvane", "did:plc:me"};
  return {
      {"newest_20", "MATCH (p:PERSON)-[:POSTED]->(r:RATING)-[:ABOUT]->(l:LINK) " + kPostColumns + "20", {},
       [](GraphConnection& c) { return count_of(database::get_all_posts(c, 20)); }},
      {"posts_by_did", "MATCH (p:PERSON {identifier: $did})-[:POSTED]->(r:RATING)-[:ABOUT]->(l:LINK) " +
                           kPostColumns + "50",
       {{"did", "did:plc:p500"}},
       [](GraphConnection& c) { return count_of(database::get_posts_by_did(c, "did:plc:p500")); }},
      {"posts_by_url", "MATCH (p:PERSON)-[:POSTED]->(r:RATING)-[:ABOUT]->(l:LINK {url: $url}) " +
                           kPostColumns + "100",
       {{"url", kHub}},
       [](GraphConnection& c) { return count_of(database::get_posts_by_url(c, kHub)); }},
      {"search_reviews",
       "MATCH (p:PERSON)-[:POSTED]->(r:RATING)-[:ABOUT]->(l:LINK) WHERE lower(r.review_text) CONTAINS "
       "lower($query) OR lower(r.post_text) CONTAINS lower($query) RETURN r.ratingId, l.url, p.handle, "
       "r.enjoyment, r.time, r.review_text, r.post_text, r.tags ORDER BY r.time DESC LIMIT 50",
       {{"query", "needle"}},
       [](GraphConnection& c) { return count_of(database::search_reviews(c, "needle")); }},
      {"search_everything",
       "MATCH (r:RATING) WHERE r.review_text IS NOT NULL OR r.post_text IS NOT NULL WITH r ORDER BY r.time DESC "
       "LIMIT 50 MATCH (p:PERSON)-[:POSTED]->(r)-[:ABOUT]->(l:LINK) RETURN r.ratingId, l.url, p.handle, "
       "r.enjoyment, r.time, r.review_text, r.post_text, r.tags ORDER BY r.time DESC LIMIT 50",
       {},
       [](GraphConnection& c) { return count_of(database::search_reviews(c, "")); }},
      {"all_rating_ids", "MATCH (r:RATING) RETURN r.ratingId ORDER BY r.time DESC", {},
       [](GraphConnection& c) { return count_of(database::get_all_rating_ids(c)); }},
      // Three statements (the rating, its older and its newer neighbours): no
      // single statement for a floor.
      {"chronological_9_9", "", {},
       [](GraphConnection& c) {
         auto r = database::get_chronological_ratings(c, std::string("did:plc:p500:") + kHub, 9, 9);
         check(r.ok() && r->has_value(), "no chronological window");
         return 1 + (*r)->previous_ratings.size() + (*r)->next_ratings.size();
       }},
      {"subscriptions", "MATCH (s:SUBSCRIPTION) RETURN s.did, s.label", {},
       [](GraphConnection& c) { return count_of(database::get_subscriptions(c)); }},
      {"config", "MATCH (c:APP_CONFIG {key: $key}) RETURN c.value", {{"key", "repair_minimal_links_v2"}},
       [](GraphConnection& c) {
         auto r = database::get_config(c, database::kRepairFlagKey);
         check(r.ok(), r.ok() ? "" : r.error());
         return std::size_t{1};
       }},
      {"next_hop",
       "MATCH (l:LINK {url: $url})<-[:ABOUT]-(r:RATING)<-[:POSTED]-(p:PERSON) MATCH "
       "(r)-[:NEXTRATING]->(next:RATING)-[:ABOUT]->(nl:LINK) RETURN p.identifier, l.url, nl.url, next.ratingId, "
       "next.time ORDER BY next.time DESC LIMIT 30",
       {{"url", kHub}},
       [](GraphConnection& c) { return count_of(database::get_next_hop(c, kHub)); }},
      // The cohort statements as the store builds them for two identifiers.
      {"cohort_urls",
       "MATCH (me0:PERSON {identifier: $id0})-[:POSTED]->(r0:RATING)-[:ABOUT]->(l0:LINK) WHERE r0.enjoyment >= 5 "
       "RETURN l0.url AS url\nUNION\n"
       "MATCH (me1:PERSON {identifier: $id1})-[:POSTED]->(r1:RATING)-[:ABOUT]->(l1:LINK) WHERE r1.enjoyment >= 5 "
       "RETURN l1.url AS url",
       {{"id0", own[0]}, {"id1", own[1]}},
       [own](GraphConnection& c) { return database::get_cohort_urls(c, own).size(); }},
      {"shared_interests",
       "MATCH (me0:PERSON {identifier: $id0})-[:POSTED]->(r0:RATING)-[:ABOUT]->(l0:LINK) WHERE r0.enjoyment >= 5 "
       "MATCH (other0:PERSON)-[:POSTED]->(:RATING)-[:ABOUT]->(l0) WHERE other0.identifier <> $id0 "
       "RETURN DISTINCT other0.identifier AS identifier\nUNION\n"
       "MATCH (me1:PERSON {identifier: $id1})-[:POSTED]->(r1:RATING)-[:ABOUT]->(l1:LINK) WHERE r1.enjoyment >= 5 "
       "MATCH (other1:PERSON)-[:POSTED]->(:RATING)-[:ABOUT]->(l1) WHERE other1.identifier <> $id1 "
       "RETURN DISTINCT other1.identifier AS identifier",
       {{"id0", own[0]}, {"id1", own[1]}},
       [own](GraphConnection& c) { return database::get_people_with_shared_interests(c, own).size(); }},
  };
}

std::size_t run_floor(kuzu::main::Connection& conn, const Query& q) {
  std::unique_ptr<kuzu::main::PreparedStatement> prepared;
  std::unique_ptr<kuzu::main::QueryResult> result;
  if (q.params.empty()) {
    result = conn.query(q.statement);
  } else {
    prepared = conn.prepare(q.statement);
    check(prepared->isSuccess(), prepared->getErrorMessage());
    std::unordered_map<std::string, std::unique_ptr<kuzu::common::Value>> params;
    for (const auto& [name, value] : q.params) params[name] = std::make_unique<kuzu::common::Value>(value);
    result = conn.executeWithParams(prepared.get(), std::move(params));
  }
  check(result->isSuccess(), result->getErrorMessage());
  std::size_t rows = 0;
  while (result->hasNext()) {
    auto tuple = result->getNext();
    benchmark::DoNotOptimize(tuple.get());
    ++rows;
  }
  return rows;
}

// --- one open store at a time ---------------------------------------------------
// The engine locks its file, so the store's wrapper and the bare engine take
// turns on it.

// The store under its own memory setting, the store under the engine's
// default settings, and the floor (the engine's default settings too).
enum class Side { Store, StoreDefaultPool, Floor };

const char* side_name(Side side) {
  switch (side) {
    case Side::Store: return "store";
    case Side::StoreDefaultPool: return "store_default_pool";
    case Side::Floor: return "floor";
  }
  return "";
}

class Stores {
 public:
  // True when the store was opened just now, with a cold buffer pool.
  bool use(int n, Side side) {
    if (n == n_ && side == side_ && (gconn_ || kconn_)) return false;
    const GraphMemory memory = side == Side::Store ? bench::bounded_memory() : GraphMemory{};
    close();
    const fs::path dir = store_dir(n);
    const fs::path db = dir / "store.kz";
    if (!fs::exists(dir / ".complete")) build_store(n, dir, db);
    if (side != Side::Floor) {
      auto opened = GraphDatabase::open(db.string(), memory);
      check(opened.ok(), opened.ok() ? "" : opened.error());
      gdb_.emplace(std::move(opened).value());
      auto conn = gdb_->connect();
      check(conn.ok(), conn.ok() ? "" : conn.error());
      gconn_.emplace(std::move(conn).value());
    } else {
      kdb_ = std::make_unique<kuzu::main::Database>(db.string(), kuzu::main::SystemConfig());
      kconn_ = std::make_unique<kuzu::main::Connection>(kdb_.get());
    }
    n_ = n;
    side_ = side;
    return true;
  }
  std::size_t run(const Query& q) { return side_ == Side::Floor ? run_floor(*kconn_, q) : q.store(*gconn_); }

  // Both sides must see the same rows, or the floor measures another statement.
  bool same_rows(int n, const std::string& name, std::size_t rows) {
    auto [it, fresh] = rows_.emplace(std::to_string(n) + name, rows);
    return fresh || it->second == rows;
  }

  ~Stores() { close(); }

 private:
  void close() {
    gconn_.reset();
    gdb_.reset();
    kconn_.reset();
    kdb_.reset();
  }
  int n_ = 0;
  Side side_ = Side::Store;
  std::optional<GraphDatabase> gdb_;
  std::optional<GraphConnection> gconn_;
  std::unique_ptr<kuzu::main::Database> kdb_;
  std::unique_ptr<kuzu::main::Connection> kconn_;
  std::map<std::string, std::size_t> rows_;
};

void register_all() {
  auto stores = std::make_shared<Stores>();
  for (int n : {10000, 100000, 1000000}) {
    for (const Query& q : queries()) {
      for (Side side : {Side::Store, Side::StoreDefaultPool, Side::Floor}) {
        if (side == Side::Floor && q.statement.empty()) continue;
        const std::string name = "queries/" + q.name + "/" + std::to_string(n) + "/" + side_name(side);
        benchmark::RegisterBenchmark(name.c_str(), [stores, n, q, side](benchmark::State& state) {
          try {
            if (stores->use(n, side)) {
              for (int warm = 0; warm < 2; ++warm) stores->run(q);
            }
            std::size_t rows = 0;
            for (auto _ : state) rows = stores->run(q);
            state.counters["rows"] = static_cast<double>(rows);
            if (!stores->same_rows(n, q.name, rows)) state.SkipWithError("store and floor rows differ");
          } catch (const std::exception& e) {
            state.SkipWithError(e.what());
          }
        })
            ->Unit(benchmark::kMillisecond)
            ->MeasureProcessCPUTime()
            ->UseRealTime();
      }
    }
  }
}

const bool registered = (register_all(), true);

}  // namespace
}  // namespace tolvane
