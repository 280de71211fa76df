// The database's file work beside its floors, measured in the same run:
//   Cleanup        prune (nothing to prune here) + close + export + import +
//                  swap + reopen       floor: the engine's export and import
//   PushPrepare    tar + gzip + seal   floors: reading the files, zlib
//                                      alone, libsodium alone
//   PullSwap       open + check the gzip + swap (unpacked while written)
//                  + reopen
//                                      floors: libsodium alone, zlib alone,
//                                      writing and syncing the file, the
//                                      engine opening the pulled file
// Counters: file sizes before and after, archive and sealed sizes, and the
// peak memory that the operation added (resident high-water mark). The
// floors write into the same kind of buffer as the operations (huge pages
// asked for), so that they measure the codec, not page faults.

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <zlib.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>

#include "database/database.hpp"
#include "storage/archive.hpp"
#include "storage/big_buffer.hpp"
#include "storage/cleanup.hpp"
#include "storage/crypto.hpp"
#include "storage/family.hpp"
#include "storage/swap.hpp"
#include "store_fixture.hpp"

using namespace tolvane;
using tolvane::bench::FixtureCopy;
using tolvane::bench::FixtureShape;
using tolvane::bench::fixture_store;

namespace {

FixtureShape shape(const benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  return {.ratings = n, .people = 1000, .links = n};
}

template <class F>
auto quiet(F&& f) {
  std::streambuf* old = std::cout.rdbuf(nullptr);
  auto r = f();
  std::cout.rdbuf(old);
  return r;
}

std::unique_ptr<DbState> open_state(const std::string& path) {
  auto opened = quiet([&] { return database::open_db(path); });
  if (!opened) throw std::runtime_error(opened.error());
  return std::make_unique<DbState>(std::move(opened).value());
}

template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error());
  return std::move(r).value();
}

// The resident high-water mark, reset so that the next reading covers only
// what runs after it.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}
struct PeakMemory {
  long base_kib;
  PeakMemory() {
    // A fixed threshold: large buffers always come from and go back to the
    // system, so memory freed by an earlier iteration does not hide the peak.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    std::ofstream("/proc/self/clear_refs") << "5";
    base_kib = status_kib("VmRSS:");
  }
  double added_mb() const { return (status_kib("VmHWM:") - base_kib) / 1024.0; }
};

crypto::Key bench_key() {
  crypto::Key k;
  k.fill(42);
  return k;
}
const std::string kSalt(16, 's');

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// zlib alone, level 6, one call each way.
std::string zlib_compress(const std::string& in) {
  uLongf size = compressBound(in.size());
  std::string out = storage::big_buffer(size);
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()), in.size(), 6);
  out.resize(size);
  return out;
}
std::string zlib_uncompress(const std::string& in, std::size_t original) {
  std::string out = storage::big_buffer(original);
  uLongf size = original;
  uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()), in.size());
  return out;
}

// --- clean-up -------------------------------------------------------------------

void BM_Cleanup(benchmark::State& state) {
  std::uint64_t before = 0, after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FixtureCopy copy(fixture_store(shape(state)));
    auto db = open_state(copy.path());
    state.ResumeTiming();
    auto report = quiet([&] { return storage::cleanup(*db, copy.path()); });
    state.PauseTiming();
    if (!report) throw std::runtime_error(report.error());
    before = report->bytes_before;
    after = report->bytes_after;
    db.reset();
    state.ResumeTiming();
  }
  state.counters["MB_before"] = before / 1e6;
  state.counters["MB_after"] = after / 1e6;
}
BENCHMARK(BM_Cleanup)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Cleanup_FloorExportImport(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    FixtureCopy copy(fixture_store(shape(state)));
    { auto settled = open_state(copy.path()); }
    const auto dir = std::filesystem::path(copy.path()).parent_path();
    state.ResumeTiming();
    {
      auto db = must(GraphDatabase::open(copy.path()));
      auto conn = must(db.connect());
      must(conn.query("EXPORT DATABASE " + storage::cypher_path((dir / "e").string()) + " (format='parquet')"));
    }
    {
      auto db = must(GraphDatabase::open((dir / "r.db").string()));
      auto conn = must(db.connect());
      must(conn.query("IMPORT DATABASE " + storage::cypher_path((dir / "e").string())));
    }
  }
}
BENCHMARK(BM_Cleanup_FloorExportImport)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// --- push preparation (the database is closed, as during the archive) ---------

void BM_PushPrepare(benchmark::State& state) {
  FixtureCopy copy(fixture_store(shape(state)));
  { auto settled = open_state(copy.path()); }
  std::size_t tar_size = 0, sealed_size = 0;
  double peak = 0;
  for (auto _ : state) {
    PeakMemory memory;
    auto tar = must(storage::tar_database(copy.path()));
    tar_size = tar.size();
    auto gz = must(storage::gzip(tar));
    tar = std::string();
    auto sealed = must(crypto::encrypt_with_key(bench_key(), kSalt, gz));
    sealed_size = sealed.size();
    peak = memory.added_mb();
  }
  state.counters["tar_MB"] = tar_size / 1e6;
  state.counters["sealed_MB"] = sealed_size / 1e6;
  state.counters["peak_MB"] = peak;
}
BENCHMARK(BM_PushPrepare)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PushPrepare_FloorRead(benchmark::State& state) {
  FixtureCopy copy(fixture_store(shape(state)));
  { auto settled = open_state(copy.path()); }
  for (auto _ : state) benchmark::DoNotOptimize(read_whole(copy.path()));
}
BENCHMARK(BM_PushPrepare_FloorRead)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PushPrepare_FloorZlib(benchmark::State& state) {
  FixtureCopy copy(fixture_store(shape(state)));
  { auto settled = open_state(copy.path()); }
  const auto tar = must(storage::tar_database(copy.path()));
  for (auto _ : state) benchmark::DoNotOptimize(zlib_compress(tar));
}
BENCHMARK(BM_PushPrepare_FloorZlib)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PushPrepare_FloorSodium(benchmark::State& state) {
  FixtureCopy copy(fixture_store(shape(state)));
  { auto settled = open_state(copy.path()); }
  const auto gz = must(storage::gzip(must(storage::tar_database(copy.path()))));
  const auto key = bench_key();
  unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES] = {};
  for (auto _ : state) {
    std::string out = storage::big_buffer(gz.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), nullptr,
                                               reinterpret_cast<const unsigned char*>(gz.data()), gz.size(), nullptr,
                                               0, nullptr, nonce, key.data());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PushPrepare_FloorSodium)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// --- pull and swap --------------------------------------------------------------

struct PulledBlob {
  std::string sealed;
  std::string gz;
  std::size_t tar_size;
};
PulledBlob pulled_blob(const std::string& fixture) {
  FixtureCopy copy(fixture);
  { auto settled = open_state(copy.path()); }
  auto tar = must(storage::tar_database(copy.path()));
  auto gz = must(storage::gzip(tar));
  return {must(crypto::encrypt_with_key(bench_key(), kSalt, gz)), gz, tar.size()};
}

void BM_PullSwap(benchmark::State& state) {
  const auto blob = pulled_blob(fixture_store(shape(state)));
  FixtureCopy live(fixture_store({.ratings = 1, .people = 1, .links = 1}));
  auto db = open_state(live.path());
  double peak = 0;
  for (auto _ : state) {
    PeakMemory memory;
    auto payload = must(crypto::decrypt_with_key(bench_key(), blob.sealed));
    auto applied = quiet([&] { return storage::apply_pulled_database(*db, live.path(), payload); });
    if (!applied) throw std::runtime_error(applied.error());
    peak = memory.added_mb();
  }
  state.counters["sealed_MB"] = blob.sealed.size() / 1e6;
  state.counters["peak_MB"] = peak;
}
BENCHMARK(BM_PullSwap)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PullSwap_FloorSodium(benchmark::State& state) {
  const auto blob = pulled_blob(fixture_store(shape(state)));
  const auto key = bench_key();
  for (auto _ : state) {
    std::string out = storage::big_buffer(blob.sealed.size() - 56);
    const auto* in = reinterpret_cast<const unsigned char*>(blob.sealed.data());
    const int opened = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(out.data()), nullptr, nullptr, in + 40, blob.sealed.size() - 40, nullptr, 0,
        in + 16, key.data());
    if (opened != 0) throw std::runtime_error("the floor's blob did not open");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PullSwap_FloorSodium)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PullSwap_FloorZlib(benchmark::State& state) {
  const auto blob = pulled_blob(fixture_store(shape(state)));
  // The same bytes in zlib's own framing, inflated in one call.
  const auto tar = must(storage::maybe_gunzip(blob.gz));
  const auto zlib_form = zlib_compress(tar);
  for (auto _ : state) benchmark::DoNotOptimize(zlib_uncompress(zlib_form, tar.size()));
}
BENCHMARK(BM_PullSwap_FloorZlib)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Writing the pulled file to disk and syncing it, as a swap that survives a
// crash must.
void BM_PullSwap_FloorWriteSync(benchmark::State& state) {
  const auto blob = pulled_blob(fixture_store(shape(state)));
  const auto tar = must(storage::maybe_gunzip(blob.gz));
  FixtureCopy dir(fixture_store({.ratings = 1, .people = 1, .links = 1}));
  const std::string target = dir.path() + ".written";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(target);
    state.ResumeTiming();
    std::FILE* f = std::fopen(target.c_str(), "wb");
    std::fwrite(tar.data(), 1, tar.size(), f);
    std::fflush(f);
    ::fsync(fileno(f));
    std::fclose(f);
  }
}
BENCHMARK(BM_PullSwap_FloorWriteSync)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The engine closing the live database and opening the pulled file (already
// in place), as any swap must.
void BM_PullSwap_FloorEngineReopen(benchmark::State& state) {
  FixtureCopy pulled(fixture_store(shape(state)));
  auto db = open_state(pulled.path());
  for (auto _ : state) {
    db->close();
    auto reopened = quiet([&] { return db->reopen(pulled.path()); });
    if (!reopened) throw std::runtime_error(reopened.error());
  }
}
BENCHMARK(BM_PullSwap_FloorEngineReopen)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
