#include "storage/swap.hpp"

#include <cstdio>

#include "storage/archive.hpp"
#include "storage/family.hpp"

namespace tolvane::storage {

namespace {

Status roll_back(DbState& state, const std::string& db_path, const std::string& error) {
  std::fprintf(stderr, "[vexa] applying pulled database failed, rolling back: %s\n", error.c_str());
  // Reopening after a restore that did not bring the main file back would
  // create a new, empty database and hide the backup that still holds the
  // local one: the database stays closed and the next start retries.
  if (auto restored = restore_family(db_path); !restored) {
    return fail(error + " (and reopening the local database failed: " + restored.error() + ")");
  }
  if (auto reopened = state.reopen(db_path); !reopened) {
    return fail(error + " (and reopening the local database failed: " + reopened.error() + ")");
  }
  return fail("Couldn't apply the synced database, your local one was kept: " + error);
}

}  // namespace

Status apply_pulled_database(DbState& state, const std::string& db_path, std::string_view archive) {
  // Damage in the compressed stream, or a payload that unpacks to too much,
  // is refused while the local database is still open and untouched; the
  // stream is unpacked again while its files are written.
  if (auto checked = check_unpacks(archive); !checked) return checked;
  auto files = state.lock_files();
  state.close();
  if (auto backed_up = backup_family(db_path); !backed_up) return roll_back(state, db_path, backed_up.error());
  if (auto extracted = untar_over_database(db_path, archive); !extracted) {
    return roll_back(state, db_path, extracted.error());
  }
  if (auto reopened = state.reopen(db_path); !reopened) return roll_back(state, db_path, reopened.error());
  if (auto discarded = discard_backup(db_path); !discarded) {
    // The backup that could not go would bring the old database back at the
    // next start: go back to it now, so that the answer and the files agree.
    state.close();
    return roll_back(state, db_path, discarded.error());
  }
  return {};
}

Result<std::string> archive_live_database(DbState& state, const std::string& db_path) {
  auto files = state.lock_files();
  state.close();
  auto archived = tar_database(db_path);
  if (auto reopened = state.reopen(db_path); !reopened) {
    return fail("failed to reopen database after archiving: " + reopened.error());
  }
  return archived;
}

}  // namespace tolvane::storage
