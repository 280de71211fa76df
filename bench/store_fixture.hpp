#pragma once
// Stores of many ratings for the benchmarks, built once by bulk loading (not
// one transaction per rating) and cached beside the build.

#include <filesystem>
#include <string>

#include "database/graph.hpp"

namespace tolvane::bench {

// The engine memory of the "bounded" figures: the store's own setting, or a
// candidate named by TOLVANE_BENCH_POOL_MIB (buffer pool, MiB),
// TOLVANE_BENCH_THREADS and TOLVANE_BENCH_CHECKPOINT_KIB (log size between
// checkpoints, KiB) when they are set. The other figures use the
// engine's default settings (GraphMemory{}).
GraphMemory bounded_memory();

struct FixtureShape {
  int ratings = 10'000;
  int people = 100;     // rating i belongs to person i % people
  int links = 10'000;   // rating i is about link i % links
  bool captures = false;  // tag every rating "firehose-auto" (old, prunable)
};

// The path of a cached database file with that shape (built when missing).
// Each person's ratings are chained in index order; last_rating is set.
std::string fixture_store(const FixtureShape& shape);

// A private copy of a fixture, removed at the end, for benchmarks that write.
class FixtureCopy {
 public:
  explicit FixtureCopy(const std::string& source);
  ~FixtureCopy();
  FixtureCopy(const FixtureCopy&) = delete;
  FixtureCopy& operator=(const FixtureCopy&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

// The rating id of rating i in a fixture of that shape.
std::string fixture_rating_id(const FixtureShape& shape, int i);

}  // namespace tolvane::bench
