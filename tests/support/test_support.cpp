#include "test_support.hpp"

#include <cstdlib>
#include <stdexcept>

namespace tolvane::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::optional<std::filesystem::path> shared_dir() {
  if (const char* env = std::getenv("TOLVANE_SHARED_DIR"); env && *env) {
    if (std::filesystem::is_directory(env)) return std::filesystem::path(env);
  }
#ifdef TOLVANE_SHARED_DIR
  if (std::filesystem::is_directory(TOLVANE_SHARED_DIR)) return std::filesystem::path(TOLVANE_SHARED_DIR);
#endif
  return std::nullopt;
}

}  // namespace tolvane::test
