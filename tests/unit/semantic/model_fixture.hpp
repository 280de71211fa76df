#pragma once
// The tiny sentence model of tests/fixtures/semantic, and the handle and
// file helpers the meaning tests set up around it.

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

#include "shell/app.hpp"

namespace tolvane::semantic::test {

inline const std::filesystem::path kModelFixture = std::filesystem::path(TOLVANE_SOURCE_DIR) / "tests/fixtures/semantic";

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A handle with no window and two workers.
inline AppHandle bare_app() { return AppHandle::create({"Tolvane", "0.1.0", "io.tolvane"}, {"io.tolvane"}, {2}); }

// A model folder (made when missing) holding the fixture's config and
// tokenizer and the named weights files, over whatever was there.
inline void make_model_dir(const std::filesystem::path& dir, std::initializer_list<const char*> weights) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  for (const char* name : {"config.json", "tokenizer.json"}) {
    fs::copy_file(kModelFixture / name, dir / name, fs::copy_options::overwrite_existing);
  }
  for (const char* name : weights) fs::copy_file(kModelFixture / name, dir / name, fs::copy_options::overwrite_existing);
}

}  // namespace tolvane::semantic::test
