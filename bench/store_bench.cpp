// Store operations beside the same statements run straight through the
// engine's own API ("Engine" rows), so that the store's overhead shows as a
// ratio between neighbouring rows.

#include <benchmark/benchmark.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <unordered_map>

#include "database/database.hpp"
#include "kuzu.hpp"
#include "database/ratings.hpp"
#include "store_fixture.hpp"

using namespace tolvane;
using tolvane::bench::FixtureCopy;
using tolvane::bench::FixtureShape;
using tolvane::bench::fixture_store;

namespace {

namespace kc = kuzu::common;
using Params = std::unordered_map<std::string, std::unique_ptr<kc::Value>>;

// The floor: the engine's database and connection, used directly.
struct Engine {
  // The members are built in declaration order, database first, because the connection takes a raw
  // pointer to it. SystemConfig() leaves the engine on its default settings, so these rows do not
  // use the store's memory setting.
  explicit Engine(const std::string& path)
      : db(std::make_unique<kuzu::main::Database>(path, kuzu::main::SystemConfig())),
        conn(std::make_unique<kuzu::main::Connection>(db.get())) {}
  // The connection has to go while the database it points to still exists. Resetting it in the
  // destructor's body does that before any member is destroyed.
  ~Engine() { conn.reset(); }

  // Schema statements fail on an existing file, as in the store; a failed
  // result has no rows to read.
  void query(std::string_view s) { drain(*conn->query(s)); }
  // Prepares the statement anew on every call, so parsing and planning are part of what a timed
  // caller measures. The parameters are moved into the engine, so a caller builds a new map for
  // each call.
  void exec(std::string_view s, Params params) {
    auto prepared = conn->prepare(s);
    drain(*conn->executeWithParams(prepared.get(), std::move(params)));
  }
  // Fetches every row and hands it to DoNotOptimize, so that a read is charged for producing its
  // rows and the fetches cannot be optimized away.
  static void drain(kuzu::main::QueryResult& r) {
    if (!r.isSuccess()) return;
    while (r.hasNext()) benchmark::DoNotOptimize(r.getNext());
  }

  // Must stay declared before conn: the constructor builds conn from db.get().
  std::unique_ptr<kuzu::main::Database> db;
  std::unique_ptr<kuzu::main::Connection> conn;
};

// Builds the owning map that executeWithParams takes. The elements of an initializer list are
// const, so each value is copied to the heap and not moved. A name given twice keeps its last
// value.
Params params(std::initializer_list<std::pair<const char*, kc::Value>> list) {
  Params p;
  for (auto& [name, value] : list) p[name] = std::make_unique<kc::Value>(value);
  return p;
}

kc::Value text(const std::string& s) { return kc::Value(s); }
// The parameter type widens a plain literal before the Value constructor is chosen, so int64(7)
// binds as a 64-bit integer and not as a 32-bit one.
kc::Value int64(std::int64_t i) { return kc::Value(i); }
// A list value owns its children through pointers, so each string becomes a Value of its own. The
// element type is given explicitly, so an empty list is still a list of strings.
kc::Value text_list(std::vector<std::string> items) {
  std::vector<std::unique_ptr<kc::Value>> children;
  for (auto& s : items) children.push_back(std::make_unique<kc::Value>(s));
  return kc::Value(kc::LogicalType::LIST(kc::LogicalType::STRING()), std::move(children));
}

// Opens a store with std::cout silenced: a null stream buffer makes writes fail without output.
// The old buffer is put back before the result is checked, so the throw for a failed open leaves
// std::cout working.
OpenDb open_quiet(const std::string& path, const GraphMemory& memory = database::kStoreMemory) {
  std::streambuf* old = std::cout.rdbuf(nullptr);
  auto opened = database::open_db(path, memory);
  std::cout.rdbuf(old);
  if (!opened) throw std::runtime_error(opened.error());
  return std::move(opened).value();
}


// The statements an open runs; a fresh file also gets the link repair's read
// over the empty store and its flag.
std::unique_ptr<Engine> engine_open(const std::string& path, bool fresh) {
  auto e = std::make_unique<Engine>(path);
  for (auto s : database::kSchema) e->query(s);
  for (auto s : database::kColumnMigrations) e->query(s);
  e->query("ALTER TABLE PERSON ADD last_rating STRING DEFAULT ''");
  // The two flag reads belong to both kinds of open. The second key is the one that the fresh
  // branch below writes at its end.
  e->exec("MATCH (c:APP_CONFIG {key: $key}) RETURN c.value", params({{"key", text("last_rating_fill_pending")}}));
  e->exec("MATCH (c:APP_CONFIG {key: $key}) RETURN c.value", params({{"key", text("repair_minimal_links_v2")}}));
  if (fresh) {
    // The pattern needs a person, a rating and a link joined together, so over an empty store it
    // returns no rows and its cost is planning plus an empty scan.
    e->exec("MATCH (p:PERSON)-[:POSTED]->(r:RATING)-[:ABOUT]->(l:LINK) WHERE NOT list_contains(r.tags, "
            "'firehose-auto') RETURN p.identifier, p.handle, l.url, r.ratingId, r.enjoyment, r.time, r.tags, "
            "r.post_text, r.review_text, r.is_explicit_review, r.is_public, r.at_uri",
            {});
    e->exec("MERGE (c:APP_CONFIG {key: $key}) SET c.value = $value",
            params({{"key", text("repair_minimal_links_v2")}, {"value", text("1")}}));
  }
  return e;
}

// The store's benchmarks with a "bounded" argument run under the store's own
// memory setting (1) or the engine's default settings (0), so that the two
// figures of one run can be compared.
GraphMemory memory_of(const benchmark::State& state, int arg) {
  // The position of the "bounded" argument differs: it is 1 where a size comes first and 0 in
  // BM_DeleteMiddle, which has no size. A wrong index would read the size as the switch, and any
  // nonzero size means bounded.
  return state.range(arg) != 0 ? bench::bounded_memory() : GraphMemory{};
}

// --- open ---------------------------------------------------------------------
// Opening only: closing (a checkpoint) and file removal happen outside the
// timed region.

void BM_OpenFresh(benchmark::State& state) {
  // Declared before the database, so that at the end of the function the database closes first and
  // the copy goes after it.
  std::unique_ptr<FixtureCopy> dir;
  std::optional<OpenDb> opened;
  for (auto _ : state) {
    state.PauseTiming();
    // The previous pass's database must close before its copy is replaced on the next line, or its
    // files would go away under an open engine.
    opened.reset();
    dir = std::make_unique<FixtureCopy>(fixture_store({.ratings = 1, .people = 1, .links = 1}));
    // The copy serves only to provide a directory and a path. With the database file removed, the
    // timed open has to create a new one.
    std::filesystem::remove(dir->path());
    state.ResumeTiming();
    opened.emplace(open_quiet(dir->path()));
  }
}
// The count is fixed because the library otherwise repeats until enough timed work has piled up,
// and each pass also pays for an untimed copy.
BENCHMARK(BM_OpenFresh)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_OpenFresh_Engine(benchmark::State& state) {
  std::unique_ptr<FixtureCopy> dir;
  std::unique_ptr<Engine> engine;
  for (auto _ : state) {
    state.PauseTiming();
    engine.reset();
    dir = std::make_unique<FixtureCopy>(fixture_store({.ratings = 1, .people = 1, .links = 1}));
    std::filesystem::remove(dir->path());
    state.ResumeTiming();
    // Passing true adds the repair read and the flag write, which match the first open of a new
    // file.
    engine = engine_open(dir->path(), true);
  }
}
BENCHMARK(BM_OpenFresh_Engine)->Unit(benchmark::kMillisecond)->Iterations(10);

// Argument 0 sets both ratings and links, while people stay at 1,000: 100'000 gives 100,000
// ratings and 100,000 links.
FixtureShape open_shape(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  return {.ratings = n, .people = 1000, .links = n};
}

void BM_OpenExisting(benchmark::State& state) {
  FixtureCopy copy(fixture_store(open_shape(state)));
  const GraphMemory memory = memory_of(state, 1);
  // This first open is not timed. It takes the one-time work out of the loop, which then closes
  // the same file untimed and times opening it again under the same memory setting.
  std::optional<OpenDb> opened = open_quiet(copy.path(), memory);  // flags settled
  for (auto _ : state) {
    state.PauseTiming();
    opened.reset();
    state.ResumeTiming();
    opened.emplace(open_quiet(copy.path(), memory));
  }
}
// The product makes two runs, 100,000 ratings with bounded 0 and with bounded 1. The order of the
// lists fixes the indices, so memory_of must be given 1 here.
BENCHMARK(BM_OpenExisting)
    ->ArgsProduct({{100'000}, {0, 1}})
    ->ArgNames({"ratings", "bounded"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_OpenExisting_Engine(benchmark::State& state) {
  FixtureCopy copy(fixture_store(open_shape(state)));
  { auto settled = open_quiet(copy.path()); }
  std::unique_ptr<Engine> engine;
  for (auto _ : state) {
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
    // The copy was already opened once through the store above, so the repair read and the flag
    // write are left out.
    engine = engine_open(copy.path(), false);
  }
}
BENCHMARK(BM_OpenExisting_Engine)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(10);

// --- settings -----------------------------------------------------------------

void BM_SaveConfig(benchmark::State& state) {
  FixtureCopy copy(fixture_store({.ratings = 1, .people = 1, .links = 1}));
  auto opened = open_quiet(copy.path());
  std::int64_t i = 0;
  for (auto _ : state) {
    // The counter gives a new value on each pass, so no pass writes the value that is already
    // stored.
    auto r = database::save_config(opened.conn, "bench_key", std::to_string(i++));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SaveConfig)->Unit(benchmark::kMicrosecond);

void BM_SaveConfig_Engine(benchmark::State& state) {
  FixtureCopy copy(fixture_store({.ratings = 1, .people = 1, .links = 1}));
  // No schema statements run on this path, so the APP_CONFIG table must already be in the
  // fixture's file.
  Engine e(copy.path());
  std::int64_t i = 0;
  for (auto _ : state) {
    // MERGE finds or creates the node by its key, so repeated passes overwrite one setting and the
    // table does not grow with the iterations.
    e.exec("MERGE (c:APP_CONFIG {key: $key}) SET c.value = $value",
           params({{"key", text("bench_key")}, {"value", text(std::to_string(i++))}}));
  }
}
BENCHMARK(BM_SaveConfig_Engine)->Unit(benchmark::kMicrosecond);

void BM_GetConfig(benchmark::State& state) {
  FixtureCopy copy(fixture_store({.ratings = 1, .people = 1, .links = 1}));
  auto opened = open_quiet(copy.path());
  for (auto _ : state) {
    auto v = database::get_config(opened.conn, database::kRepairFlagKey);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_GetConfig)->Unit(benchmark::kMicrosecond);

void BM_GetConfig_Engine(benchmark::State& state) {
  FixtureCopy copy(fixture_store({.ratings = 1, .people = 1, .links = 1}));
  Engine e(copy.path());
  for (auto _ : state) {
    e.exec("MATCH (c:APP_CONFIG {key: $key}) RETURN c.value", params({{"key", text("repair_minimal_links_v2")}}));
  }
}
BENCHMARK(BM_GetConfig_Engine)->Unit(benchmark::kMicrosecond);

// --- rating writes ---------------------------------------------------------------

FixtureShape write_shape(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  return {.ratings = n, .people = 1000, .links = n};
}

void BM_SaveRating(benchmark::State& state) {
  const auto shape = write_shape(state);
  FixtureCopy copy(fixture_store(shape));
  auto opened = open_quiet(copy.path(), memory_of(state, 1));
  int i = 0;
  for (auto _ : state) {
    RatingData d;
    // The number makes every id new within the run, so the passes measure adding a rating and not
    // updating one. The owner part stays did:plc:bench0, so all of them belong to one person.
    d.id = "did:plc:bench0:new" + std::to_string(i++) + ".test";
    d.handle = "handle0.test";
    d.enjoyment = 7;
    // i was already raised when the id was built, so the first rating, new0, gets time
    // 1'700'000'001. Times rise with each pass, and the engine row uses the same numbers.
    d.time = 1'700'000'000 + i;
    d.tags = {"Bench", "write"};
    d.review_text = "a review";
    auto r = database::save_rating(opened.conn, std::move(d));
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
// Three sizes under two memory settings make six runs. The 200 saves add to the store while it is
// measured, so a run that starts at 10,000 ratings ends at 10,200.
BENCHMARK(BM_SaveRating)
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {0, 1}})
    ->ArgNames({"ratings", "bounded"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

// Writes one rating as a single transaction: test whether the id exists, merge the link and the
// person while reading the person's last rating, merge the rating with its edges, then extend the
// person's chain if the rating is new.
void BM_SaveRating_Engine(benchmark::State& state) {
  const auto shape = write_shape(state);
  FixtureCopy copy(fixture_store(shape));
  Engine e(copy.path());
  int i = 0;
  for (auto _ : state) {
    const std::string id = "did:plc:bench0:new" + std::to_string(i++) + ".test";
    // i was raised on the line before, so i - 1 gives the link the same number as the id: the
    // first pass uses did:plc:bench0:new0.test and new0.test.
    const std::string link = "new" + std::to_string(i - 1) + ".test";
    const std::string owner = "did:plc:bench0";
    // Without an explicit transaction each statement would commit by itself, and the row would
    // measure several commits per rating in place of one.
    e.query("BEGIN TRANSACTION");
    // OPTIONAL MATCH returns one row even when nothing matches, with r null, so the row can be
    // read without asking hasNext. It must run before the MERGE below, after which the id would
    // always exist.
    auto pre = e.conn->prepare("OPTIONAL MATCH (r:RATING {ratingId: $rating_id}) RETURN r IS NULL");
    auto is_new_result = e.conn->executeWithParams(pre.get(), params({{"rating_id", text(id)}}));
    const bool is_new = is_new_result->getNext()->getValue(0)->getValue<bool>();
    // Returns last_rating as it stood before this rating, which is the end of the chain to append
    // to. A person created here starts with an empty string, meaning no chain yet.
    auto mp = e.conn->prepare(
        "MERGE (l:LINK {url: $link_url}) MERGE (u:PERSON {identifier: $did}) ON CREATE SET u.handle = $handle, "
        "u.last_rating = '' ON MATCH SET u.handle = $handle RETURN u.last_rating");
    auto mr = e.conn->executeWithParams(
        mp.get(), params({{"link_url", text(link)}, {"did", text(owner)}, {"handle", text("handle0.test")}}));
    const std::string prev = mr->getNext()->getValue(0)->toString();
    // The MATCH relies on the person and the link merged just before; if either were absent, no
    // rating would be created. For an existing id only is_public and at_uri change. The flags are
    // bound as the integers 0 and 1, and CASE turns them into booleans.
    e.exec("MATCH (u:PERSON {identifier: $did}), (l:LINK {url: $link_url}) MERGE (r:RATING {ratingId: $rating_id}) "
           "ON CREATE SET r.enjoyment = $enjoyment, r.time = $time, r.tags = $tags, r.post_text = $post_text, "
           "r.review_text = $review_text, r.is_explicit_review = CASE WHEN $is_explicit_review = 1 THEN true ELSE "
           "false END, r.is_public = CASE WHEN $is_public = 1 THEN true ELSE false END, r.at_uri = $at_uri ON MATCH "
           "SET r.is_public = CASE WHEN $is_public = 1 THEN true ELSE false END, r.at_uri = $at_uri MERGE "
           "(u)-[:POSTED]->(r) MERGE (r)-[:ABOUT]->(l)",
           params({{"did", text(owner)}, {"link_url", text(link)}, {"rating_id", text(id)},
                   {"enjoyment", int64(7)}, {"time", int64(1'700'000'000 + i)},
                   {"tags", text_list({"bench", "write"})}, {"post_text", text("")},
                   {"review_text", text("a review")}, {"is_explicit_review", int64(0)},
                   {"is_public", int64(0)}, {"at_uri", text("")}}));
    // An id that already existed keeps its place in the chain, and last_rating stays as it is.
    if (is_new) {
      e.exec("MATCH (u:PERSON {identifier: $did}) SET u.last_rating = $rating_id",
             params({{"did", text(owner)}, {"rating_id", text(id)}}));
      // A person's first rating has no predecessor, so no edges are made. Otherwise the old end
      // and the new rating are joined in both directions: the pass for new1 reads new0's id as
      // prev and links new0 to new1.
      if (!prev.empty()) {
        e.exec("MATCH (p:RATING {ratingId: $prev}), (r:RATING {ratingId: $rating_id}) MERGE "
               "(p)-[:NEXTRATING]->(r) MERGE (r)-[:PREVRATING]->(p)",
               params({{"prev", text(prev)}, {"rating_id", text(id)}}));
      }
    }
    // The commit is inside the timed region, since a saved rating includes making it permanent.
    e.query("COMMIT");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveRating_Engine)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(200);

// --- deletion in the middle of one long chain ----------------------------------------

constexpr FixtureShape kLongChain{.ratings = 10'000, .people = 1, .links = 10'000};

void BM_DeleteMiddle(benchmark::State& state) {
  FixtureCopy copy(fixture_store(kLongChain));
  auto opened = open_quiet(copy.path(), memory_of(state, 0));
  // Starts halfway into the 10,000 ratings. The 100 passes take the indices 5000 to 5099, so no
  // rating is asked for twice and the run stays far from both ends of the range.
  int i = 5000;
  for (auto _ : state) {
    auto r = database::delete_rating(opened.conn, bench::fixture_rating_id(kLongChain, i++));
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
// "bounded" is the sole argument here, so it sits at index 0.
BENCHMARK(BM_DeleteMiddle)->Arg(0)->Arg(1)->ArgName("bounded")->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_DeleteMiddle_Engine(benchmark::State& state) {
  FixtureCopy copy(fixture_store(kLongChain));
  Engine e(copy.path());
  int i = 5000;
  for (auto _ : state) {
    const std::string id = bench::fixture_rating_id(kLongChain, i++);
    auto pp = e.conn->prepare("MATCH (t:RATING {ratingId: $rating_id})-[:PREVRATING]->(p:RATING) RETURN p.ratingId");
    auto pr = e.conn->executeWithParams(pp.get(), params({{"rating_id", text(id)}}));
    // The predecessor is read first, while its edge still exists. The first rating of a chain has
    // none and yields an empty string, the same value that marks a person without ratings.
    const std::string prev = pr->hasNext() ? pr->getNext()->getValue(0)->toString() : "";
    // Matches only if the deleted rating is its owner's latest, and then moves the pointer back to
    // the predecessor. For a rating inside the chain no person matches, but the search is still
    // paid for.
    e.exec("MATCH (u:PERSON) WHERE u.last_rating = $rating_id SET u.last_rating = $prev",
           params({{"rating_id", text(id)}, {"prev", text(prev)}}));
    // The neighbours are found through the target's own edges, so this has to run before those are
    // deleted. At either end of a chain one neighbour is null, the WHERE drops the row and no edge
    // is made.
    e.exec("MATCH (target:RATING {ratingId: $rating_id}) OPTIONAL MATCH (prev:RATING)-[:NEXTRATING]->(target) "
           "OPTIONAL MATCH (target)-[:NEXTRATING]->(next:RATING) WITH prev, next WHERE prev IS NOT NULL AND next IS "
           "NOT NULL MERGE (prev)-[:NEXTRATING]->(next) MERGE (next)-[:PREVRATING]->(prev)",
           params({{"rating_id", text(id)}}));
    // Each edge is matched optionally, so a missing one, such as NEXTRATING on the latest rating,
    // does not discard the row and keep the others from being deleted.
    e.exec("MATCH (target:RATING {ratingId: $rating_id}) OPTIONAL MATCH (target)-[r1:ABOUT]->() OPTIONAL MATCH "
           "()-[r2:POSTED]->(target) OPTIONAL MATCH (target)-[r3:NEXTRATING]->() OPTIONAL MATCH "
           "()-[r4:NEXTRATING]->(target) OPTIONAL MATCH (target)-[r5:PREVRATING]->() OPTIONAL MATCH "
           "()-[r6:PREVRATING]->(target) DELETE r1, r2, r3, r4, r5, r6",
           params({{"rating_id", text(id)}}));
    // A plain DELETE is refused for a node that still has edges, so this must follow the statement
    // that removes them.
    e.exec("MATCH (target:RATING {ratingId: $rating_id}) DELETE target", params({{"rating_id", text(id)}}));
  }
}
BENCHMARK(BM_DeleteMiddle_Engine)->Unit(benchmark::kMillisecond)->Iterations(100);

// --- pruning of captures ---------------------------------------------------------------

FixtureShape prune_shape(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // The captures setting asks for ratings that pruning should remove; BM_PruneCaptures treats any
  // count other than all of them as an error.
  return {.ratings = n, .people = 1000, .links = n, .captures = true};
}

void BM_PruneCaptures(benchmark::State& state) {
  const auto shape = prune_shape(state);
  // Held outside the loop so that closing the database (a checkpoint) and
  // removing the copy are not timed.
  std::unique_ptr<FixtureCopy> copy;
  // Declared after the copy, so that it is destroyed first and the database closes while its files
  // are still there.
  std::optional<OpenDb> opened;
  for (auto _ : state) {
    state.PauseTiming();
    opened.reset();
    copy = std::make_unique<FixtureCopy>(fixture_store(shape));
    opened.emplace(open_quiet(copy->path(), memory_of(state, 1)));
    state.ResumeTiming();
    // The cutoff 1LL << 40 is 1,099,511,627,776, far beyond times such as 1'700'000'000, so age
    // should spare no rating and the whole store is pruned.
    auto pruned = database::prune_captures(opened->conn, 1LL << 40, {"Tolvane"});
    if (!pruned || *pruned != shape.ratings) state.SkipWithError("pruning removed the wrong number");
  }
  // Counts ratings and not calls, so the rate reads as ratings pruned per second and can be
  // compared across the sizes.
  state.SetItemsProcessed(state.iterations() * shape.ratings);
}
// A prune empties the store of its captures, so another pass would need a new copy; one pass per
// size and setting is enough. The three sizes, each double the last, show how the cost grows.
BENCHMARK(BM_PruneCaptures)
    ->ArgsProduct({{25'000, 50'000, 100'000}, {0, 1}})
    ->ArgNames({"ratings", "bounded"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_PruneCaptures_Engine(benchmark::State& state) {
  const auto shape = prune_shape(state);
  std::unique_ptr<FixtureCopy> copy;
  std::unique_ptr<Engine> engine;
  for (auto _ : state) {
    state.PauseTiming();
    engine.reset();
    copy = std::make_unique<FixtureCopy>(fixture_store(shape));
    { auto settled = open_quiet(copy->path()); }
    engine = std::make_unique<Engine>(copy->path());
    Engine& e = *engine;
    state.ResumeTiming();
    std::vector<std::string> ids;
    {
      // A rating is taken if it is older than the cutoff, carries the capture tag, is private and
      // is not an explicit review. Ids are collected first, so that deleting does not run against
      // an open result.
      auto p = e.conn->prepare(
          "MATCH (r:RATING) WHERE r.time < $cutoff AND list_contains(r.tags, 'firehose-auto') AND r.is_public = "
          "false AND r.is_explicit_review = false RETURN r.ratingId");
      auto r = e.conn->executeWithParams(p.get(), params({{"cutoff", int64(1LL << 40)}}));
      while (r->hasNext()) ids.push_back(r->getNext()->getValue(0)->toString());
    }
    // Looks for ratings that share a link with one of the own accounts. The rows are read for
    // their cost and ids stays unchanged.
    e.exec("MATCH (me:PERSON)-[:POSTED]->(:RATING)-[:ABOUT]->(:LINK)<-[:ABOUT]-(r:RATING) WHERE me.identifier IN $own "
           "RETURN DISTINCT r.ratingId",
           params({{"own", text_list({"Tolvane"})}}));
    // Deletes in groups of 500, which bounds the size of one statement. The std::min cuts the last
    // group: 1,200 ids give 0 to 500, 500 to 1,000 and 1,000 to 1,200. An empty list runs no
    // statement.
    for (std::size_t start = 0; start < ids.size(); start += 500) {
      std::vector<std::string> batch(ids.begin() + start, ids.begin() + std::min(ids.size(), start + 500));
      e.exec("UNWIND $ids AS id MATCH (r:RATING {ratingId: id}) DETACH DELETE r", params({{"ids", text_list(batch)}}));
    }
    // Links and people are removed if no rating refers to them, so both statements have to come
    // after the ratings are gone; before that they would find too few.
    e.query("MATCH (l:LINK) WHERE NOT (l)<-[:ABOUT]-(:RATING) DELETE l");
    e.query("MATCH (u:PERSON) WHERE NOT (u)-[:POSTED]->(:RATING) DELETE u");
    // A rating without a NEXTRATING edge is the end of a chain, so this read returns the
    // candidates for each person's last rating.
    e.query("MATCH (u:PERSON)-[:POSTED]->(r:RATING) WHERE NOT (r)-[:NEXTRATING]->(:RATING) RETURN u.identifier, "
            "r.ratingId, r.time");
    e.query("MATCH (u:PERSON) SET u.last_rating = ''");
  }
  state.SetItemsProcessed(state.iterations() * shape.ratings);
}
BENCHMARK(BM_PruneCaptures_Engine)->Arg(25'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// --- memory while writing -------------------------------------------------------------
// The process's resident memory and the engine's pool usage after saving
// ratings one at a time into a store of 100,000, under the store's setting
// (bounded 1) or the engine's default (0). The resident figure is the whole
// process's: run one of them per process (--benchmark_filter).

std::int64_t resident_kib() {
  // Linux reports the value as a line such as "VmRSS:   123456 kB". The label is 6 characters
  // long, and stoll skips the spaces and stops at the unit, giving 123456. A missing line gives 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

void BM_SaveRatingMemory(benchmark::State& state) {
  const FixtureShape shape{.ratings = 100'000, .people = 1000, .links = 100'000};
  FixtureCopy copy(fixture_store(shape));
  // Taken after the copy is made but before the open, so the growth includes what opening the
  // store takes and not just the saves.
  const std::int64_t before = resident_kib();
  auto opened = open_quiet(copy.path(), memory_of(state, 1));
  const int saves = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // All saves happen within one iteration, so the reported time is for the whole batch. The ids
    // restart at saved0 in each iteration, so the fixed count of one keeps them all new.
    for (int i = 0; i < saves; ++i) {
      RatingData d;
      d.id = "Tolvane:saved" + std::to_string(i) + ".example/page";
      // Cycles through 1 to 10: i = 9 gives 10 and i = 10 gives 1 again.
      d.enjoyment = 1 + i % 10;
      d.time = 1'700'000'000 + i;
      d.tags = {"bench"};
      auto r = database::save_rating(opened.conn, std::move(d));
      if (!r) state.SkipWithError(r.error().c_str());
    }
  }
  // Asked while the store is still open, since the figure describes the live pool. It is divided
  // from bytes into MiB, and -1 marks a query that failed or returned no row.
  auto pool = opened.conn.query("CALL bm_info() RETURN mem_usage");
  state.counters["pool_MiB"] = pool && !pool->empty() ? cell::integer((*pool)[0][0]) / 1048576.0 : -1;
  // Both readings are in KiB, so dividing by 1024 gives MiB. The difference is signed and can be
  // negative if the process gave memory back.
  state.counters["rss_growth_MiB"] = (resident_kib() - before) / 1024.0;
}
BENCHMARK(BM_SaveRatingMemory)
    ->ArgsProduct({{1000, 2000}, {0, 1}})
    ->ArgNames({"saves", "bounded"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

namespace {

// A pull of 1,000 records of one account with 5 KB reviews, through the
// pull's own write (save_ratings), into a bulk-loaded store of the given
// size under the store's memory setting; the store of one rating is the
// floor. "pool_mib" is the engine's bound afterwards: above 256 where the
// store needed more memory than it started with.
void BM_PullWithLongReviewsInto(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  // An argument of 0 is raised to one rating and one link, which is the floor store.
  const std::string source = fixture_store({.ratings = std::max(size, 1), .people = 100, .links = std::max(size, 1)});
  std::vector<RatingData> pulled;
  for (int i = 0; i < 1'000; ++i) {
    RatingData d;
    d.id = "did:plc:me:pulled" + std::to_string(i) + ".test/page";
    d.handle = "me.test";
    d.enjoyment = 8;
    d.time = 2'000'000'000 + i;
    d.tags = {"read"};
    // 1,000 records of 5,000 characters make about 5 MB of review text in one pull.
    d.review_text = std::string(5'000, 'r');
    d.is_public = true;
    d.at_uri = "at://did:plc:me/io.tolvane.rating/" + std::to_string(i);
    pulled.push_back(std::move(d));
  }
  std::uint64_t pool = 0, failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FixtureCopy copy(source);
    auto opened = database::open_db(copy.path());
    if (!opened) {
      state.SkipWithError(opened.error().c_str());
      // Leaves the function at once, because there is no open store to write into.
      return;
    }
    // save_ratings is handed its records by move, so each pass works on a copy and pulled stays
    // whole. The copy is made while the clock is stopped.
    auto records = pulled;
    state.ResumeTiming();
    // A refused record does not end the run: each answer that is not ok adds 1 to the "failed"
    // counter, which shows whether the time covers a complete pull.
    for (const auto& answer : database::save_ratings(opened->conn, std::move(records))) failed += !answer.ok();
    state.PauseTiming();
    // The shift turns bytes into whole MiB, dropping any fraction: 268,435,456 becomes 256. It is
    // read after the saves, so it shows any growth they caused.
    pool = opened->conn.buffer_pool_bytes() >> 20;
    state.ResumeTiming();
  }
  state.counters["pool_mib"] = static_cast<double>(pool);
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_PullWithLongReviewsInto)->Arg(0)->Arg(600'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
