#include "storage/family.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace tolvane::storage {

namespace {

std::string sys_error(int err) { return std::strerror(err); }

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Unlink that counts a missing file as done; the error text otherwise.
Status unlink_if_present(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(sys_error(errno));
}

Status rename_path(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return fail(sys_error(errno));
}

void print_restore_failure(const std::string& member, const std::string& error) {
  std::fprintf(stderr, "[vexa] failed to restore %s: %s\n", member.c_str(), error.c_str());
}

// Syncs the folder so that renames and deletions so far are on disk before
// the next step depends on them. Best effort: a folder that cannot be synced
// still has the right files in it for this run.
void sync_folder_of(const std::string& db_path) {
  if (auto folder = family_folder(db_path)) (void)sync_path(*folder, true);
}

}  // namespace

std::array<std::string, 5> db_family_paths(const std::string& db_path) {
  std::array<std::string, 5> out;
  for (std::size_t i = 0; i < kFamilySuffixes.size(); ++i) out[i] = db_path + kFamilySuffixes[i];
  return out;
}

std::vector<std::string> db_family_names(const std::string& db_path) {
  std::vector<std::string> names;
  for (const auto& member : db_family_paths(db_path)) {
    std::string name = std::filesystem::path(member).filename().string();
    if (!name.empty() && name != "." && name != "..") names.push_back(std::move(name));
  }
  return names;
}

std::string backup_path(const std::string& member) { return member + kBackupSuffix; }

std::uint64_t family_size(const std::string& db_path) {
  std::uint64_t total = 0;
  for (const auto& member : db_family_paths(db_path)) {
    struct stat st{};
    if (::stat(member.c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

Result<std::string> family_folder(const std::string& db_path) {
  const std::filesystem::path p(db_path);
  const auto name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return fail("invalid database path");
  const auto parent = p.parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

Status sync_path(const std::string& path, bool directory) {
  int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(sys_error(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(sys_error(err));
  return {};
}

Status backup_family(const std::string& db_path) {
  const auto members = db_family_paths(db_path);
  const std::string main_backup = backup_path(members[0]);
  if (exists(main_backup)) {
    // A restore that failed earlier in this run: that backup is the local
    // database and must come back before anything else moves.
    if (auto restored = restore_family(db_path); !restored) {
      return fail("failed to back up local database: " + restored.error());
    }
  }
  // A side backup left by an interrupted discard belongs to an older
  // database; it must go before the main file's backup marks a swap, or a
  // restore would put it beside the main file.
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (auto removed = unlink_if_present(backup_path(members[i])); !removed) {
      return fail("failed to back up local database: " + removed.error());
    }
  }
  sync_folder_of(db_path);
  for (const auto& member : members) {
    if (!exists(member)) continue;
    if (auto moved = rename_path(member, backup_path(member)); !moved) {
      return fail("failed to back up local database: " + moved.error());
    }
  }
  sync_folder_of(db_path);
  return {};
}

void remove_family(const std::string& db_path) {
  for (const auto& member : db_family_paths(db_path)) (void)unlink_if_present(member);
}

Status discard_backup(const std::string& db_path) {
  const auto members = db_family_paths(db_path);
  // The new files must be on disk before the only other copy goes.
  for (const auto& member : members) {
    struct stat st{};
    if (::lstat(member.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (auto synced = sync_path(member, false); !synced) {
      return fail("failed to sync the new database: " + synced.error());
    }
  }
  auto folder = family_folder(db_path);
  if (!folder) return fail(folder.error());
  if (auto synced = sync_path(*folder, true); !synced) return fail("failed to sync the new database: " + synced.error());
  if (auto removed = unlink_if_present(backup_path(members[0])); !removed) {
    return fail("failed to remove the backup of the previous database: " + removed.error());
  }
  sync_folder_of(db_path);
  // Side backups left now are harmless: without the main backup nothing
  // restores them, and the next backup deletes them first.
  for (std::size_t i = 1; i < members.size(); ++i) (void)unlink_if_present(backup_path(members[i]));
  return {};
}

Status restore_family(const std::string& db_path) {
  const auto members = db_family_paths(db_path);
  const std::string& main = members[0];
  const std::string main_backup = backup_path(main);
  // The main file is backed up first: without its backup nothing was moved.
  if (!exists(main_backup)) return {};

  if (exists(main)) {
    // New files are in place: every side file without a backup is new too.
    // They go first, then the new main file, so that a restore cut short
    // here resumes in the state where only backups remain to move back.
    for (std::size_t i = 1; i < members.size(); ++i) {
      if (exists(backup_path(members[i]))) continue;
      if (auto removed = unlink_if_present(members[i]); !removed) {
        print_restore_failure(members[i], removed.error());
        return fail("failed to restore " + members[i] + ": " + removed.error());
      }
    }
    sync_folder_of(db_path);
    if (auto removed = unlink_if_present(main); !removed) {
      print_restore_failure(main, removed.error());
      return fail("failed to restore " + main + ": " + removed.error());
    }
    sync_folder_of(db_path);
  }

  // Side files first, each by one rename over whatever stands there.
  std::string first_failure;
  for (std::size_t i = 1; i < members.size(); ++i) {
    const std::string backup = backup_path(members[i]);
    if (!exists(backup)) continue;
    if (auto moved = rename_path(backup, members[i]); !moved) {
      print_restore_failure(members[i], moved.error());
      if (first_failure.empty()) first_failure = "failed to restore " + members[i] + ": " + moved.error();
    }
  }
  // The main file's backup goes back only when its side files did: it is
  // what makes the next start try again.
  if (!first_failure.empty()) return fail(first_failure);
  sync_folder_of(db_path);
  if (auto moved = rename_path(main_backup, main); !moved) {
    print_restore_failure(main, moved.error());
    return fail("failed to restore " + main + ": " + moved.error());
  }
  sync_folder_of(db_path);
  return {};
}

Status recover_interrupted_swap(const std::string& db_path) {
  if (!exists(backup_path(db_path))) return {};
  std::fprintf(stderr, "[vexa] found an interrupted sync; restoring the previous database\n");
  return restore_family(db_path);
}

}  // namespace tolvane::storage
