#pragma once
// Small helpers shared by the unit tests.

#include <chrono>
#include <filesystem>
#include <functional>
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

// Polls `condition` until it holds or `limit` has passed; true when it held.
// The limit only bounds a test that has already failed, so it is generous:
// a sanitizer build on a busy machine may take many times the usual time.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::minutes(2));

}  // namespace tolvane::test
