#pragma once
// Swapping whole database families while the program runs: a pulled archive
// put in place of the live database, and the archive of the live database
// taken while it is closed. Each holds the database's file lock, so swaps,
// rebuilds and archives of one database never overlap.

#include <string>
#include <string_view>

#include "database/database.hpp"
#include "platform/result.hpp"

namespace tolvane::storage {

// Takes a pulled archive, a tar or its gzip, unpacked as a stream (never
// whole in memory). First reads it through, refusing damage with "synced
// database is damaged: {}" while the database stays as it is; then closes
// the database, backs the family up, writes the archive's files, reopens,
// then discards the backup; any failure there rolls back to the local
// family. "Couldn't apply the synced database, your local one was kept: {}"
// or "{} (and reopening the local database failed: {})".
Status apply_pulled_database(DbState& state, const std::string& db_path, std::string_view archive);

// Closes the database, archives its family and reopens it whatever the
// archive's outcome. "failed to reopen database after archiving: {}", or the
// archive's error.
Result<std::string> archive_live_database(DbState& state, const std::string& db_path);

}  // namespace tolvane::storage
