#pragma once
// Small helpers shared by the unit tests.

#include <filesystem>
#include <optional>
#include <string>

namespace tolvane::test {

// A fresh temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// What a shell command writes to its standard output, or nullopt when it
// could not start or did not end with status 0.
std::optional<std::string> command_output(const std::string& command);

// ../shared beside the project (outside test data), when it is there.
std::optional<std::filesystem::path> shared_dir();

// The threads of this process, as the kernel counts them, once the process
// has started (and ended) one thread of its own: a sanitizer's helper thread,
// which starts with the first thread, is then already in the count.
int settled_thread_count();
// Waits (up to 10 s) until the process is back to at most `count` threads.
bool threads_back_to(int count);

}  // namespace tolvane::test
