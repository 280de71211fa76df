/*
 * Gives the tests temporary folders, command output and bounded waits; the thread helpers take
 * their count from /proc/self/status, so they need Linux, and threads_back_to polls that count
 * through wait_until.
 */
#include "test_support.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace tolvane::test {

TempDir::TempDir() {
  // mkdtemp replaces the six X in place, so it needs a writable string; path_ is set only once the
  // folder exists.
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error code form keeps a failed removal from throwing out of the destructor, which would
  // end the test program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::optional<std::string> command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  return ::pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

std::optional<std::filesystem::path> shared_dir() {
  // A variable that is empty or names no folder falls through to the compiled-in path.
  if (const char* env = std::getenv("TOLVANE_SHARED_DIR"); env && *env) {
    if (std::filesystem::is_directory(env)) return std::filesystem::path(env);
  }
#ifdef TOLVANE_SHARED_DIR
  if (std::filesystem::is_directory(TOLVANE_SHARED_DIR)) return std::filesystem::path(TOLVANE_SHARED_DIR);
#endif
  return std::nullopt;
}

namespace {

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

}  // namespace

int settled_thread_count() {
  std::thread([] {}).join();
  return thread_count();
}

bool threads_back_to(int count) {
  return wait_until([&] { return thread_count() <= count; }, std::chrono::seconds(10));
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the clock, so even a limit of zero gives it one chance.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tolvane::test
