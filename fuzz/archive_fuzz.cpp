// Fuzzes the reading of pulled archives as a pull reads them: any bytes,
// checked through when they look like gzip, then unpacked as a stream while
// they are extracted over a database in a private folder. It
// must never crash, never write anything but family files into that folder,
// and never leave a file that is not a regular file.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/archive.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "tolvane-archive-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern);
  }();
  return dir;
}

bool family_name(const std::string& name) {
  for (const char* n : {"tolvane.db", "tolvane.db.wal", "tolvane.db.wal.checkpoint", "tolvane.db.shadow",
                        "tolvane.db.tmp"}) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path live = work_dir() / "live";
  fs::remove_all(live);
  fs::create_directories(live);
  // A small limit keeps bombs cheap; the code path is the same.
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  if (!tolvane::storage::check_unpacks(payload, 1u << 22)) return 0;
  (void)tolvane::storage::untar_over_database((live / "tolvane.db").string(), payload);
  for (const auto& e : fs::directory_iterator(work_dir())) {
    if (e.path().filename() != "live") std::abort();
  }
  for (const auto& e : fs::directory_iterator(live)) {
    if (!family_name(e.path().filename().string()) || !fs::is_regular_file(fs::symlink_status(e.path()))) std::abort();
  }
  return 0;
}
