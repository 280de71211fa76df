#pragma once
// The local rating store: the one open graph database, its schema and
// migrations, the settings table and the shared DbState through which every
// part of the program reaches the database.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "graph.hpp"
#include "result.hpp"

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

// Opens or creates the database file, lays down the schema, applies the
// migrations, fills last-rating pointers and runs the one-shot link repair.
Result<OpenDb> open_db(const std::string& path);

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

// APP_CONFIG keys the store itself owns.
inline constexpr std::string_view kRepairFlagKey = "repair_minimal_links_v2";
// Set while a last-rating fill is owed (the column was added but the fill has
// not completed), so that an interrupted fill runs again at the next open.
inline constexpr std::string_view kLastRatingFillKey = "last_rating_fill_pending";

}  // namespace database

// The shared database handle: both slots full (open) or both empty (closed).
// Every user takes only the connection, for the whole of one operation; only
// close and reopen take the database slot, always after the connection.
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
    std::lock_guard lock(conn_mutex_);
    if (!conn_) return std::nullopt;
    return std::forward<F>(f)(*conn_);
  }

  bool is_open() {
    std::lock_guard lock(conn_mutex_);
    return conn_.has_value();
  }

 private:
  std::mutex conn_mutex_;
  std::optional<GraphConnection> conn_;
  std::mutex db_mutex_;
  std::unique_ptr<DbHandle> db_;
};

// The path of the database file, registered beside DbState.
struct DbPath {
  std::string path;
};

}  // namespace tolvane
