// The store's reads on stores of 10,000 and 100,000 ratings, each beside its
// floor: the same statement run straight through the engine, stepping over
// every row and converting nothing.
//
// Stores are built once with the engine's bulk import and kept beside the
// benchmark program (bench-stores/), keyed by layout version and size.
//
// Shape of a store of N ratings: N/10 people rate 10 links each, one chain
// per person, in time order; links come from a pool of N/5. Person 0 is the
// local owner and person 1 the account ("did:plc:me"); people 0..999 rate
// the hub link first, so 1,000 people go on from it somewhere, and the local
// owner likes it, so the shared-interest query reads all its raters.
// Every 20th rating carries a review with the word the search looks for.
//
// The engine runs each query on several threads, so a busy machine moves
// single figures a lot: CPU is the whole process's (every engine thread),
// which a busy machine disturbs less than the wall time. Compare medians of
// interleaved repetitions:
//   tolvane_bench --benchmark_filter=^queries/ --benchmark_repetitions=5 \
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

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

namespace fs = std::filesystem;

namespace tolvane {
namespace {

constexpr int kRatingsPerPerson = 10;
constexpr int kHubRaters = 1000;
constexpr const char* kHub = "hub.example/item";
constexpr const char* kLayout = "v1";

std::string person_id(int j) {
  if (j == 0) return "Tolvane";
  if (j == 1) return "did:plc:me";
  return "did:plc:p" + std::to_string(j);
}

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// --- building a store ---------------------------------------------------------

struct CsvFiles {
  explicit CsvFiles(const fs::path& dir) : dir_(dir) { fs::create_directories(dir); }
  std::ofstream& operator[](const std::string& table) {
    auto it = files_.find(table);
    if (it == files_.end()) it = files_.emplace(table, std::ofstream(path(table))).first;
    return it->second;
  }
  fs::path path(const std::string& table) const { return dir_ / (table + ".csv"); }
  void close() {
    for (auto& [_, f] : files_) f.close();
  }

 private:
  fs::path dir_;
  std::map<std::string, std::ofstream> files_;
};

void write_csv(CsvFiles& csv, int n) {
  const int people = n / kRatingsPerPerson;
  const int links = n / 5;
  std::mt19937_64 rng(20240601);
  std::set<std::string> all_links;
  for (int j = 0; j < people; ++j) {
    const std::string person = person_id(j);
    std::set<std::string> rated;
    std::string previous;
    for (int r = 0; r < kRatingsPerPerson; ++r) {
      std::string link;
      if (r == 0 && j < kHubRaters) {
        link = kHub;
      } else {
        do link = "site" + std::to_string(rng() % links) + ".example/item";
        while (rated.count(link) || link == kHub);
      }
      rated.insert(link);
      all_links.insert(link);
      const std::string id = person + ":" + link;
      const std::int64_t index = static_cast<std::int64_t>(r) * people + j;
      const std::int64_t enjoyment = (j == 0 && r == 0) ? 8 : 1 + static_cast<std::int64_t>(rng() % 10);
      const std::string review = index % 20 == 0 ? "A Needle in review " + std::to_string(index) : "";
      csv["rating"] << id << '|' << enjoyment << '|' << 1600000000 + index << '|'
                    << (r % 3 == 0 ? "[news,tech]" : "[]") << "|post " << index << '|' << review << '|'
                    << (review.empty() ? "false" : "true") << "|false|\n";
      csv["posted"] << person << '|' << id << '\n';
      csv["about"] << id << '|' << link << '\n';
      if (!previous.empty()) {
        csv["next"] << previous << '|' << id << '\n';
        csv["prev"] << id << '|' << previous << '\n';
      }
      previous = id;
    }
    csv["person"] << person << "|p" << j << ".test|" << previous << '\n';
  }
  for (const auto& link : all_links) csv["link"] << link << '\n';
  for (int j = 2; j < 22; ++j) csv["subscription"] << person_id(j) << "|p" << j << '\n';
  csv.close();
}

void build_store(int n, const fs::path& dir, const fs::path& db_path) {
  fs::remove_all(dir);
  CsvFiles csv(dir / "csv");
  write_csv(csv, n);
  {
    auto opened = database::open_db(db_path.string());
    check(opened.ok(), opened.ok() ? "" : opened.error());
    GraphConnection& conn = opened->conn;
    const std::pair<const char*, const char*> tables[] = {
        {"PERSON", "person"}, {"LINK", "link"},   {"RATING", "rating"},        {"SUBSCRIPTION", "subscription"},
        {"POSTED", "posted"}, {"ABOUT", "about"}, {"NEXTRATING", "next"},      {"PREVRATING", "prev"},
    };
    for (const auto& [table, file] : tables) {
      auto done = conn.query(std::string("COPY ") + table + " FROM '" + csv.path(file).string() +
                             "' (HEADER=false, DELIM='|')");
      check(done.ok(), done.ok() ? "" : table + std::string(": ") + done.error());
    }
    // The import reads an empty field as null; the store always writes ''.
    for (const char* column : {"post_text", "review_text", "at_uri"}) {
      auto done = conn.query(std::string("MATCH (r:RATING) WHERE r.") + column + " IS NULL SET r." + column +
                             " = ''");
      check(done.ok(), done.ok() ? "" : done.error());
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

enum class Side { Store, Floor };

class Stores {
 public:
  // True when the store was opened just now, with a cold buffer pool.
  bool use(int n, Side side) {
    if (n == n_ && side == side_ && (gconn_ || kconn_)) return false;
    close();
    const fs::path dir = store_dir(n);
    const fs::path db = dir / "store.kz";
    if (!fs::exists(dir / ".complete")) build_store(n, dir, db);
    if (side == Side::Store) {
      auto opened = GraphDatabase::open(db.string());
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
  std::size_t run(const Query& q) { return side_ == Side::Store ? q.store(*gconn_) : run_floor(*kconn_, q); }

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
  for (int n : {10000, 100000}) {
    for (const Query& q : queries()) {
      for (Side side : {Side::Store, Side::Floor}) {
        const std::string name = "queries/" + q.name + "/" + std::to_string(n) + (side == Side::Store ? "/store" : "/floor");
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
