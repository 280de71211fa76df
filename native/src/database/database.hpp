#pragma once
// The local rating store: the one open graph database, its schema and
// migrations, the settings table and the shared DbState through which every
// part of the program reaches the database.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "database/graph.hpp"
#include "platform/fair_mutex.hpp"
#include "platform/result.hpp"

namespace tolvane {

// Busy answers while the database is closed for an archive, swap or rebuild.
inline constexpr std::string_view kBusySyncing = "database is busy (syncing)";
inline constexpr std::string_view kBusy = "database is busy";

// Owns the open database at a fixed place in memory; connections made from it
// must be closed first.
struct DbHandle {
  GraphDatabase db;
};

// Members are destroyed in reverse order: the connection goes before the
// database it refers to.
struct OpenDb {
  std::unique_ptr<DbHandle> handle;
  GraphConnection conn;
};

namespace database {

// The engine's memory for the store: a fixed bound, where the engine's own
// default (80% of the machine's memory) let a program that runs all day grow
// by every page it ever read or wrote. The pool holds cached pages of the
// file and every query's working memory; the largest need measured is the
// list of every rating id, sorted by time: at 1,000,000 ratings it fails
// under 128 MiB and runs under 160 MiB, where the newest-first lists already
// run four times slower than under the default pool as pages are evicted.
// At 256 MiB every read at 1,000,000 ratings runs as fast as under the
// default pool, and a store of 100,000 ratings (41 MB on disk) stays whole
// in memory. The query threads stay the engine's choice (one per core):
// with 1, 2 or 8 of them the heaviest query needed the same pool.
// Between checkpoints the engine holds about 38 bytes of memory per byte of
// log (a saved rating: 1.4 KB of log, 54 KB held), so its own threshold of
// 16 MiB let a day of saving grow the program by hundreds of megabytes. At
// 256 KiB (a checkpoint every ~175 ratings) it holds about 10 MB at most: in
// the window benchmark's session on 100,000 ratings the program's own
// process ended 11-28 MiB lower than at 1 MiB, for about 6% more CPU per
// saved rating (2,000 saved into 100,000, same run, shared machine).
inline constexpr GraphMemory kStoreMemory{
    .buffer_pool_bytes = std::uint64_t{256} << 20, .max_threads = 0, .checkpoint_bytes = std::uint64_t{256} << 10};

// Opens or creates the database file, lays down the schema, applies the
// migrations, fills last-rating pointers and runs the one-shot link repair.
// Anything but kStoreMemory is for tests and benchmarks that compare.
Result<OpenDb> open_db(const std::string& path, const GraphMemory& memory = kStoreMemory);

// One Cypher statement with named parameters; every row, or the engine's text.
Result<GraphRows> run(GraphConnection& conn, std::string_view statement, const GraphParams& params = {});

// APP_CONFIG: an absent key reads as "", storing "" clears a setting.
Result<std::string> get_config(GraphConnection& conn, std::string_view key);
Status save_config(GraphConnection& conn, std::string_view key, std::string_view value);

// Sets every PERSON.last_rating to the newest (by time) end of its chains.
Status rebuild_last_rating_pointers(GraphConnection& conn);

// Moves ratings of non-canonical links to their canonical link; the number of
// ratings handled (moved or removed as duplicates).
Result<std::int64_t> repair_unminimized_links(GraphConnection& conn);

// The schema, laid down on every open (each fails harmlessly when its table
// exists), and the column migrations for databases made before those columns.
inline constexpr std::array<std::string_view, 9> kSchema = {
    "CREATE NODE TABLE APP_CONFIG(key STRING, value STRING, PRIMARY KEY (key))",
    "CREATE NODE TABLE PERSON(identifier STRING, handle STRING, last_rating STRING, PRIMARY KEY (identifier))",
    "CREATE NODE TABLE LINK(url STRING, PRIMARY KEY (url))",
    "CREATE NODE TABLE RATING(ratingId STRING, enjoyment INT64, time INT64, tags STRING[], post_text STRING, "
    "review_text STRING, is_explicit_review BOOLEAN, is_public BOOLEAN, at_uri STRING, PRIMARY KEY (ratingId))",
    "CREATE NODE TABLE SUBSCRIPTION(did STRING, label STRING, PRIMARY KEY (did))",
    "CREATE REL TABLE POSTED(FROM PERSON TO RATING)",
    "CREATE REL TABLE ABOUT(FROM RATING TO LINK)",
    "CREATE REL TABLE NEXTRATING(FROM RATING TO RATING)",
    "CREATE REL TABLE PREVRATING(FROM RATING TO RATING)",
};

inline constexpr std::array<std::string_view, 4> kColumnMigrations = {
    "ALTER TABLE RATING ADD is_public BOOLEAN DEFAULT false",
    "ALTER TABLE RATING ADD at_uri STRING DEFAULT ''",
    "ALTER TABLE RATING ADD review_text STRING DEFAULT ''",
    "ALTER TABLE RATING ADD is_explicit_review BOOLEAN DEFAULT false",
};

// APP_CONFIG keys the store itself owns.
inline constexpr std::string_view kRepairFlagKey = "repair_minimal_links_v2";
// Set while a last-rating fill is owed (the column was added but the fill has
// not completed), so that an interrupted fill runs again at the next open.
inline constexpr std::string_view kLastRatingFillKey = "last_rating_fill_pending";

}  // namespace database

// The shared database handle: both slots full (open) or both empty (closed).
// Every user takes only the connection, for the whole of one operation; only
// close and reopen take the database slot, always after the connection.
// The connection goes to its users in the order they asked for it, so that
// a page command waits for at most the one operation under way, however
// often a writer comes back.
class DbState {
 public:
  DbState() = default;
  explicit DbState(OpenDb open);
  DbState(const DbState&) = delete;
  DbState& operator=(const DbState&) = delete;
  ~DbState();

  // Closes the connection, then the database. Closing twice changes nothing.
  void close();
  // Opens the database again unless it is open; open_db's error otherwise.
  Status reopen(const std::string& path);

  // Runs f(GraphConnection&) under the connection lock and gives its result,
  // or nullopt at once when the database is closed (f does not run).
  template <class F>
  auto with_conn(F&& f) -> std::optional<std::invoke_result_t<F, GraphConnection&>> {
    std::optional<std::invoke_result_t<F, GraphConnection&>> answer;
    std::chrono::steady_clock::time_point started;
    {
      std::lock_guard lock(conn_mutex_);
      if (!conn_) return std::nullopt;
      // Timed from the lock: waiting behind another caller's long work is
      // not work of this one (that caller returns the memory).
      started = std::chrono::steady_clock::now();
      answer.emplace(std::forward<F>(f)(*conn_));
    }
    release_freed_memory(started);
    return answer;
  }

  // How many wait for the connection now, besides whoever holds it.
  std::uint64_t waiting() const { return conn_mutex_.waiting(); }

  bool is_open() {
    std::lock_guard lock(conn_mutex_);
    return conn_.has_value();
  }

  // Work that ran this long (a checkpoint of the engine's log, a read of
  // every rating) freed large blocks scattered through the heap, which glibc
  // keeps; they go back to the system here, once the connection is free
  // again. The return cost 8-15 ms on a busy machine (a store of 100,000).
  static constexpr std::chrono::milliseconds kLongWork{100};
  static void release_freed_memory(std::chrono::steady_clock::time_point started);

  // Held around every archive, swap and rebuild of this database's files, so
  // that two of them never move or delete each other's files and backups.
  // Taken before the connection lock, never while holding it.
  std::unique_lock<std::mutex> lock_files() { return std::unique_lock(files_mutex_); }

 private:
  std::mutex files_mutex_;
  FairMutex conn_mutex_;
  std::optional<GraphConnection> conn_;
  std::mutex db_mutex_;
  std::unique_ptr<DbHandle> db_;
};

// The path of the database file, registered beside DbState.
struct DbPath {
  std::string path;
};

}  // namespace tolvane
