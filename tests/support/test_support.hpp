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

// ../shared beside the project (outside test data), when it is there.
std::optional<std::filesystem::path> shared_dir();

}  // namespace tolvane::test
