#pragma once
// The database as a family of files: the main file and the engine's side
// files beside it, listed, measured, backed up by renaming and restored.
//
// A swap (a pulled database, a rebuilt one) moves the live family to backup
// paths, puts new files in place, reopens and then discards the backups.
// The order of every step is chosen so that a process killed at any point
// leaves files from which recover_interrupted_swap rebuilds either the old
// family or the new one, whole:
//   - the main file is backed up first: its backup marks a swap under way;
//   - new files always put the main file in place first, so while the main
//     file is absent beside its backup nothing new has been written yet, and
//     a side file without a backup is a live one that was not moved yet;
//   - a restore deletes new files first, then renames side backups back and
//     the main backup last, so the mark goes only when all is back;
//   - a discard syncs the new files and removes the main backup first.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace tolvane::storage {

inline constexpr std::array<const char*, 5> kFamilySuffixes = {"", ".wal", ".wal.checkpoint", ".shadow", ".tmp"};
inline constexpr const char* kBackupSuffix = ".pre-sync";

// The main file, then the side files, each the database path plus a suffix.
std::array<std::string, 5> db_family_paths(const std::string& db_path);
// The members' final path components (a member without one is left out).
std::vector<std::string> db_family_names(const std::string& db_path);
std::string backup_path(const std::string& member);
// Bytes of the members that exist.
std::uint64_t family_size(const std::string& db_path);

// The folder that holds the database file ("." for a bare file name), or an
// error "invalid database path" when the path names no file.
Result<std::string> family_folder(const std::string& db_path);

// Moves every existing member to its backup path, main file first. Stale
// side backups go before anything moves. A backup of the main file left by a
// restore that failed is restored first, never deleted.
// "failed to back up local database: {}".
Status backup_family(const std::string& db_path);
// Deletes every member; errors are ignored.
void remove_family(const std::string& db_path);
// Syncs the new members and the folder, then deletes the backups, the main
// file's first. Fails when the files cannot be synced or the main backup
// cannot be removed (that backup would bring the old database back at the
// next start).
Status discard_backup(const std::string& db_path);
// Puts the backed-up family back (see the order above). Each failed step is
// printed ("[vexa] failed to restore {}: {}"); the result fails when the
// family did not come back whole, and the main backup then stays for the
// next attempt.
Status restore_family(const std::string& db_path);
// At start, before the database opens: a backup of the main file means a
// swap was cut short, and the old family is restored.
Status recover_interrupted_swap(const std::string& db_path);

// fsync of one file or folder by path.
Status sync_path(const std::string& path, bool directory);

}  // namespace tolvane::storage
