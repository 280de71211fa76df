/*
 * Makes the benchmark stores: the shape's counts become CSV rows, which are bulk loaded into a new
 * database file and cached under a name built from the shape. fixture_store builds only when the
 * ".done" marker beside the file is absent, and fixture_rating_id gives callers the same ids that
 * the build wrote. FixtureCopy then puts such a file in a temporary folder of its own, so that
 * writes leave the cached one as it was.
 */
#include "store_fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "database/database.hpp"

namespace tolvane::bench {
namespace {

std::string person(int p) { return "did:plc:bench" + std::to_string(p); }
std::string link(int l) { return "site" + std::to_string(l) + ".test/page"; }

void must(GraphConnection& conn, const std::string& statement) {
  auto r = conn.query(statement);
  if (!r) throw std::runtime_error(statement + ": " + r.error());
}

// The shape needs at least one person and one link when it has ratings, since each index is taken
// modulo both counts.
void build(const FixtureShape& s, const std::string& path) {
  const std::filesystem::path csv_dir = path + ".csv";
  std::filesystem::create_directories(csv_dir);
  auto csv = [&](const std::string& name) { return (csv_dir / name).string(); };
  {
    std::ofstream people(csv("people.csv")), links(csv("links.csv")), ratings(csv("ratings.csv")),
        posted(csv("posted.csv")), about(csv("about.csv")), next(csv("next.csv")), prev(csv("prev.csv"));
    // Index of each person's latest rating so far, -1 before the first. With 100 people, rating
    // 250 finds 150 under person 50, so next.csv gets 150 to 250 and prev.csv the reverse.
    std::vector<int> last(s.people, -1);
    for (int i = 0; i < s.ratings; ++i) {
      const int p = i % s.people;
      const std::string id = fixture_rating_id(s, i);
      const std::string tag = s.captures ? "firehose-auto" : "bench";
      const std::string review = (!s.captures && i % 7 == 0) ? "a review with words " + std::to_string(i) : "";
      ratings << '"' << id << "\"," << (i % 10 + 1) << ',' << i << ",\"[" << tag << "]\",\"post text " << i << "\",\""
              << review << "\",false,false,\n";
      posted << person(p) << ",\"" << id << "\"\n";
      about << '"' << id << "\"," << link(i % s.links) << '\n';
      if (last[p] >= 0) {
        const std::string prev_id = fixture_rating_id(s, last[p]);
        next << '"' << prev_id << "\",\"" << id << "\"\n";
        prev << '"' << id << "\",\"" << prev_id << "\"\n";
      }
      last[p] = i;
    }
    // Runs after the ratings loop because only then does last hold each person's final rating.
    // Someone without ratings gets an empty id.
    for (int p = 0; p < s.people; ++p) {
      people << person(p) << ",handle" << p << ".test,\"" << (last[p] >= 0 ? fixture_rating_id(s, last[p]) : "")
             << "\"\n";
    }
    for (int l = 0; l < s.links; ++l) links << link(l) << '\n';
  }
  // The block above has closed the CSV streams, so their rows are on disk before COPY reads them.
  // A database left by an unfinished build is removed here.
  std::filesystem::remove(path);
  auto opened = database::open_db(path);
  if (!opened) throw std::runtime_error(opened.error());
  auto& conn = opened->conn;
  // People, links and ratings go in first, because the four later tables connect them by id.
  must(conn, "COPY PERSON FROM '" + csv("people.csv") + "'");
  must(conn, "COPY LINK FROM '" + csv("links.csv") + "'");
  must(conn, "COPY RATING FROM '" + csv("ratings.csv") + "'");
  must(conn, "COPY POSTED FROM '" + csv("posted.csv") + "'");
  must(conn, "COPY ABOUT FROM '" + csv("about.csv") + "'");
  must(conn, "COPY NEXTRATING FROM '" + csv("next.csv") + "'");
  must(conn, "COPY PREVRATING FROM '" + csv("prev.csv") + "'");
  std::filesystem::remove_all(csv_dir);
}

}  // namespace

GraphMemory bounded_memory() {
  GraphMemory memory = database::kStoreMemory;
  // An unset variable keeps the store's value; text that is no number makes stoull throw. 64 MiB
  // shifted by 20 gives 67,108,864 bytes.
  if (const char* mib = std::getenv("TOLVANE_BENCH_POOL_MIB")) memory.buffer_pool_bytes = std::stoull(mib) << 20;
  if (const char* threads = std::getenv("TOLVANE_BENCH_THREADS")) memory.max_threads = std::stoull(threads);
  if (const char* kib = std::getenv("TOLVANE_BENCH_CHECKPOINT_KIB")) memory.checkpoint_bytes = std::stoull(kib) << 10;
  return memory;
}

std::string fixture_rating_id(const FixtureShape& s, int i) {
  // The index at the end keeps ids unique when person and link repeat: by default rating 250 is
  // "did:plc:bench50:site250.test/page?n=250".
  return person(i % s.people) + ":" + link(i % s.links) + "?n=" + std::to_string(i);
}

std::string fixture_store(const FixtureShape& s) {
  const std::filesystem::path dir = TOLVANE_BENCH_CACHE;
  std::filesystem::create_directories(dir);
  // The name holds the shape alone, so after a change to the rows that build writes, cached files
  // must be deleted to be built again.
  const std::string name = "ratings-" + std::to_string(s.ratings) + "-" + std::to_string(s.people) + "-" +
                           std::to_string(s.links) + (s.captures ? "-captures" : "") + ".db";
  const std::string path = (dir / name).string();
  const std::string done = path + ".done";
  if (!std::filesystem::exists(done)) {
    std::cerr << "building " << path << " ...\n";
    build(s, path);
    // Written only once build has returned; if it throws, there is no marker and the next call
    // starts over.
    std::ofstream(done) << "1\n";
  }
  return path;
}

FixtureCopy::FixtureCopy(const std::string& source) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  path_ = (dir_ / "tolvane.db").string();
  std::filesystem::copy_file(source, path_);
}

FixtureCopy::~FixtureCopy() {
  std::error_code ec;
  // The error_code form reports a failed removal without throwing, which a destructor must not do.
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace tolvane::bench
