#pragma once
// One-off faults at two file-system calls, for the failures of a swap that
// cannot be produced for real here (the tests run as root, so a read-only
// folder stops nothing): the test program's own unlink and rename stand in
// front of the C library's and pass every call through, except the one a
// test has armed. Include this header in one file of a test program only.

#include <dlfcn.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <string>

namespace tolvane::test {

struct FileFaults {
  std::mutex mutex;
  // unlink of this path fails once with this error number.
  std::string unlink_path;
  int unlink_errno = 0;
  bool unlink_failed = false;
  // After a successful rename from this path, `after_rename` runs once.
  std::string rename_from;
  std::function<void()> after_rename;
  bool renamed = false;
};

inline FileFaults& file_faults() {
  static FileFaults faults;
  return faults;
}

// Arms a failure of unlink(path) with `err`; disarmed when it goes.
class FailUnlinkOnce {
 public:
  FailUnlinkOnce(const std::string& path, int err) {
    std::lock_guard lock(file_faults().mutex);
    file_faults().unlink_path = path;
    file_faults().unlink_errno = err;
    file_faults().unlink_failed = false;
  }
  ~FailUnlinkOnce() {
    std::lock_guard lock(file_faults().mutex);
    file_faults().unlink_path.clear();
  }
  bool fired() {
    std::lock_guard lock(file_faults().mutex);
    return file_faults().unlink_failed;
  }
};

// Runs `action` right after the file at `from` has been renamed.
class AfterRenameOnce {
 public:
  AfterRenameOnce(const std::string& from, std::function<void()> action) {
    std::lock_guard lock(file_faults().mutex);
    file_faults().rename_from = from;
    file_faults().after_rename = std::move(action);
    file_faults().renamed = false;
  }
  ~AfterRenameOnce() {
    std::lock_guard lock(file_faults().mutex);
    file_faults().rename_from.clear();
    file_faults().after_rename = nullptr;
  }
  bool fired() {
    std::lock_guard lock(file_faults().mutex);
    return file_faults().renamed;
  }
};

}  // namespace tolvane::test

extern "C" int unlink(const char* path) noexcept {
  using Unlink = int (*)(const char*);
  static const auto real = reinterpret_cast<Unlink>(dlsym(RTLD_NEXT, "unlink"));
  auto& f = tolvane::test::file_faults();
  {
    std::lock_guard lock(f.mutex);
    if (!f.unlink_path.empty() && f.unlink_path == path) {
      f.unlink_path.clear();
      f.unlink_failed = true;
      errno = f.unlink_errno;
      return -1;
    }
  }
  return real(path);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  using Rename = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  auto& f = tolvane::test::file_faults();
  const int rc = real(from, to);
  std::function<void()> action;
  {
    std::lock_guard lock(f.mutex);
    if (rc == 0 && !f.rename_from.empty() && f.rename_from == from) {
      f.rename_from.clear();
      f.renamed = true;
      action = std::move(f.after_rename);
    }
  }
  if (action) action();
  return rc;
}
