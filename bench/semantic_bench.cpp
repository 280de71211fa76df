// The sentence encoder at the public model's shape (384 hidden, 6 layers,
// 12 heads, 1536 intermediate, 30522 pieces) with seeded random weights:
// sentences per second at 1 text of 16 tokens, 1 of 64 and a batch of 32
// texts of 128 tokens, on one thread and on every core at once over one
// shared model; the memory a loaded model holds, and what it keeps beyond
// that once it has met every text length.
//
// Goals: at least 2.5 times torch on one thread at every shape, and at
// least half of one core's float peak at 32 x 128. The floors: torch
// itself on the same weights, measured beside it by
// bench/semantic_vs_torch.sh, and the peak, measured here (BM_FloatPeak:
// independent fused multiply-adds at the widest vectors the processor
// has); each shape's "peak_share" is its arithmetic rate over that peak.

#include <benchmark/benchmark.h>

#include <immintrin.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fresh_process.hpp"
#include "semantic/embedder.hpp"

namespace {

namespace fs = std::filesystem;
using tolvane::semantic::Embedder;

constexpr int kHidden = 384, kLayers = 6, kInter = 1536, kVocab = 30522, kPositions = 512;

void write_tensor_file(const fs::path& path) {
  std::vector<std::pair<std::string, std::vector<std::uint64_t>>> tensors = {
      {"embeddings.word_embeddings.weight", {kVocab, kHidden}},
      {"embeddings.position_embeddings.weight", {kPositions, kHidden}},
      {"embeddings.token_type_embeddings.weight", {2, kHidden}},
      {"embeddings.LayerNorm.weight", {kHidden}},
      {"embeddings.LayerNorm.bias", {kHidden}},
  };
  for (int i = 0; i < kLayers; ++i) {
    const std::string p = "encoder.layer." + std::to_string(i) + ".";
    for (const char* n : {"attention.self.query", "attention.self.key", "attention.self.value", "attention.output.dense"}) {
      tensors.push_back({p + n + ".weight", {kHidden, kHidden}});
      tensors.push_back({p + n + ".bias", {kHidden}});
    }
    tensors.push_back({p + "intermediate.dense.weight", {kInter, kHidden}});
    tensors.push_back({p + "intermediate.dense.bias", {kInter}});
    tensors.push_back({p + "output.dense.weight", {kHidden, kInter}});
    tensors.push_back({p + "output.dense.bias", {kHidden}});
    for (const char* n : {"attention.output.LayerNorm", "output.LayerNorm"}) {
      tensors.push_back({p + n + ".weight", {kHidden}});
      tensors.push_back({p + n + ".bias", {kHidden}});
    }
  }
  nlohmann::json header = nlohmann::json::object();
  std::uint64_t offset = 0;
  for (const auto& [name, shape] : tensors) {
    std::uint64_t count = 1;
    for (auto d : shape) count *= d;
    header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {offset, offset + 4 * count}}};
    offset += 4 * count;
  }
  std::string text = header.dump();
  text.append((8 - text.size() % 8) % 8, ' ');
  std::ofstream out(path, std::ios::binary);
  const std::uint64_t len = text.size();
  out.write(reinterpret_cast<const char*>(&len), 8);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::mt19937 rng(20240601);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  for (const auto& [name, shape] : tensors) {
    std::uint64_t count = 1;
    for (auto d : shape) count *= d;
    const bool norm_weight = name.find("LayerNorm.weight") != std::string::npos;
    std::vector<float> values(count);
    for (auto& v : values) v = norm_weight ? 1.0f + normal(rng) : normal(rng);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(4 * count));
  }
}

// The model folder, made once in the benchmark cache.
fs::path model_dir() {
  const fs::path dir = fs::path(TOLVANE_BENCH_CACHE) / "semantic-minilm-shape";
  if (fs::exists(dir / "model.safetensors")) return dir;
  fs::create_directories(dir);
  nlohmann::json config = {{"vocab_size", kVocab}, {"hidden_size", kHidden}, {"num_hidden_layers", kLayers},
                           {"num_attention_heads", 12}, {"intermediate_size", kInter}, {"hidden_act", "gelu"},
                           {"hidden_dropout_prob", 0.1}, {"max_position_embeddings", kPositions},
                           {"type_vocab_size", 2}, {"initializer_range", 0.02}, {"layer_norm_eps", 1e-12},
                           {"pad_token_id", 0}};
  std::ofstream(dir / "config.json") << config.dump();
  nlohmann::json vocab = nlohmann::json::object();
  const char* specials[] = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
  for (int i = 0; i < 5; ++i) vocab[specials[i]] = i;
  for (int i = 5; i < kVocab; ++i) vocab["w" + std::to_string(i)] = i;
  nlohmann::json tokenizer = {
      {"normalizer", {{"type", "BertNormalizer"}, {"lowercase", true}}},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"post_processor", {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}}},
      {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", vocab}}}};
  std::ofstream(dir / "tokenizer.json") << tokenizer.dump();
  write_tensor_file(dir / "model.safetensors.tmp");
  fs::rename(dir / "model.safetensors.tmp", dir / "model.safetensors");
  return dir;
}

std::shared_ptr<const Embedder> shared_model() {
  static const std::shared_ptr<const Embedder> model = [] {
    auto loaded = Embedder::load(model_dir());
    if (!loaded.ok()) {
      std::fprintf(stderr, "bench model: %s\n", loaded.error().c_str());
      std::abort();
    }
    return *loaded;
  }();
  return model;
}

// A text of exactly `tokens` tokens with its two special ones.
std::string text_of(int tokens, int seed) {
  std::string text;
  for (int i = 0; i < tokens - 2; ++i) text += "w" + std::to_string(5 + (seed * 7919 + i * 104729) % (kVocab - 5)) + " ";
  return text;
}

// --- one core's float peak ---------------------------------------------------

// `rounds` rounds of 16 independent multiply-add chains (enough to cover
// the latency of two pipes of four cycles), at 512, 256 and 128 bits.
// Returns the floating-point operations done.
__attribute__((target("avx512f"))) double fma_512(std::uint64_t rounds, float* sink) {
  __m512 acc[16];
  for (int j = 0; j < 16; ++j) acc[j] = _mm512_set1_ps(0.001f * static_cast<float>(j));
  const __m512 a = _mm512_set1_ps(0.999999f), b = _mm512_set1_ps(1e-7f);
  for (std::uint64_t r = 0; r < rounds; ++r) {
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) acc[j] = _mm512_fmadd_ps(acc[j], a, b);
  }
  __m512 sum = acc[0];
  for (int j = 1; j < 16; ++j) sum = _mm512_add_ps(sum, acc[j]);
  *sink = _mm512_reduce_add_ps(sum);
  return static_cast<double>(rounds) * 16 * 16 * 2;
}
__attribute__((target("avx2,fma"))) double fma_256(std::uint64_t rounds, float* sink) {
  __m256 acc[12];
  for (int j = 0; j < 12; ++j) acc[j] = _mm256_set1_ps(0.001f * static_cast<float>(j));
  const __m256 a = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
  for (std::uint64_t r = 0; r < rounds; ++r) {
#pragma GCC unroll 12
    for (int j = 0; j < 12; ++j) acc[j] = _mm256_fmadd_ps(acc[j], a, b);
  }
  float out[8];
  __m256 sum = acc[0];
  for (int j = 1; j < 12; ++j) sum = _mm256_add_ps(sum, acc[j]);
  _mm256_storeu_ps(out, sum);
  *sink = out[0];
  return static_cast<double>(rounds) * 12 * 8 * 2;
}
double mul_add_128(std::uint64_t rounds, float* sink) {
  __m128 acc[12];
  for (int j = 0; j < 12; ++j) acc[j] = _mm_set1_ps(0.001f * static_cast<float>(j));
  const __m128 a = _mm_set1_ps(0.999999f), b = _mm_set1_ps(1e-7f);
  for (std::uint64_t r = 0; r < rounds; ++r) {
#pragma GCC unroll 12
    for (int j = 0; j < 12; ++j) acc[j] = _mm_add_ps(_mm_mul_ps(acc[j], a), b);
  }
  *sink = _mm_cvtss_f32(acc[0]) + _mm_cvtss_f32(acc[11]);
  return static_cast<double>(rounds) * 12 * 4 * 2;
}

using PeakLoop = double (*)(std::uint64_t, float*);
PeakLoop widest_loop(const char** name) {
  if (__builtin_cpu_supports("avx512f")) return *name = "avx512", fma_512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return *name = "avx2", fma_256;
  return *name = "sse", mul_add_128;
}

// GFLOP/s of one thread: the best of a few short runs, so that a run that
// shared its core with someone else does not set the peak.
double measure_peak(PeakLoop loop) {
  float sink = 0;
  double best = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    const double flops = loop(20'000'000, &sink);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, flops / seconds / 1e9);
  }
  benchmark::DoNotOptimize(sink);
  return best;
}

double float_peak_gflops() {
  static const double peak = [] {
    const char* name = nullptr;
    return measure_peak(widest_loop(&name));
  }();
  return peak;
}

// The figure every shape's share is taken of, measured once per process.
void BM_FloatPeak(benchmark::State& state) {
  const char* name = nullptr;
  widest_loop(&name);
  double gflops = 0;
  for (auto _ : state) gflops = float_peak_gflops();
  state.counters["GFLOP/s"] = gflops;
  state.SetLabel(name);
}
BENCHMARK(BM_FloatPeak)->Unit(benchmark::kMillisecond)->Iterations(1);

// The arithmetic of one sentence of n tokens: per layer the four dense
// products (query/key/value, attention output, intermediate, output) and
// the two attention products; the embedding sums, norms, softmax and the
// activation are left out.
double flops_per_sentence(double n) {
  const double dense = 2 * n * (3.0 * kHidden * kHidden + kHidden * kHidden + 2.0 * kHidden * kInter);
  const double attention = 2 * 2 * n * n * kHidden;
  return kLayers * (dense + attention);
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// What the process holds once the heap has handed its free space back: the
// figure of what is kept, not of what the allocator happens to cache.
long held_kib() {
  malloc_trim(0);
  return resident_kib();
}

// The memory one loaded model keeps (its weights as 32-bit floats, held
// once however many threads embed with it), and the time a load takes.
void BM_SemanticLoad(benchmark::State& state) {
  const fs::path dir = model_dir();
  long held_kib = 0;
  for (auto _ : state) {
    const long before = resident_kib();
    auto loaded = Embedder::load(dir);
    if (!loaded.ok()) state.SkipWithError(loaded.error().c_str());
    held_kib = resident_kib() - before;  // the weights, while the model is held
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["model_MiB"] = static_cast<double>(held_kib) / 1024.0;
  state.counters["weights_MiB"] = static_cast<double>(fs::file_size(dir / "model.safetensors")) / (1024.0 * 1024.0);
}
// First, in a fresh process, so that nothing else has touched the heap yet.
BENCHMARK(BM_SemanticLoad)->Unit(benchmark::kMillisecond)->Iterations(1);

// What a model keeps beyond its weights once it has met every text length
// from 1 to 256 tokens, one text at a time (as the watchlist check embeds)
// and in chunks of 32 (as the taste model does): the primitives it made for
// the shapes it met, above all. Goal: at most 64 MiB beyond the weights.
// Its floor, the weights' own size ("weights_MiB"), and what the loaded
// model holds ("model_MiB") are measured beside it. The chunks run on every
// core, as the taste model's do; all of it in a process of its own, with
// the program's heap.
void BM_SemanticShapesHeld(benchmark::State& state) {
  const fs::path dir = model_dir();
  std::optional<std::vector<double>> figures;
  for (auto _ : state) {
    figures = tolvane::bench::in_fresh_process([&]() -> std::vector<double> {
      const long before = held_kib();
      auto loaded = Embedder::load(dir);
      if (!loaded.ok()) return {};
      const Embedder& model = **loaded;
      const long with_model = held_kib();
      std::atomic<int> next{1}, failures{0};
      auto pass = [&](int texts) {
        for (int tokens; (tokens = next++) <= 256;) {
          std::vector<std::string> owned;
          for (int i = 0; i < texts; ++i) owned.push_back(text_of(tokens, i));
          if (!model.embed(std::vector<std::string_view>(owned.begin(), owned.end())).ok()) ++failures;
        }
      };
      pass(1);
      next = 1;
      {
        std::vector<std::jthread> threads;
        for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
          threads.emplace_back(pass, 32);
        }
      }
      if (failures > 0) return {};
      return {static_cast<double>(with_model - before) / 1024.0, static_cast<double>(held_kib() - with_model) / 1024.0};
    });
  }
  if (!figures || figures->size() != 2) {
    state.SkipWithError("the measuring process failed");
    return;
  }
  state.counters["model_MiB"] = (*figures)[0];
  state.counters["beyond_weights_MiB"] = (*figures)[1];
  state.counters["weights_MiB"] = static_cast<double>(fs::file_size(dir / "model.safetensors")) / (1024.0 * 1024.0);
}
BENCHMARK(BM_SemanticShapesHeld)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_SemanticEmbed(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const int tokens = static_cast<int>(state.range(1));
  auto model = shared_model();
  std::vector<std::string> texts;
  for (int i = 0; i < batch; ++i) texts.push_back(text_of(tokens, i + state.thread_index()));
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  const double peak = float_peak_gflops();  // before the timed loop, once
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto vectors = model->embed(views);
    if (!vectors.ok()) state.SkipWithError(vectors.error().c_str());
    benchmark::DoNotOptimize(vectors);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetLabel("sentences/s = items_per_second");
  // Each thread's arithmetic rate, and its share of one core's peak.
  const double gflops = flops_per_sentence(tokens) * batch * static_cast<double>(state.iterations()) / seconds / 1e9;
  state.counters["GFLOP/s"] = benchmark::Counter(gflops, benchmark::Counter::kAvgThreads);
  state.counters["peak_share"] = benchmark::Counter(gflops / peak, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_SemanticEmbed)->Args({1, 16})->Args({1, 64})->Args({32, 128})->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SemanticEmbed)->Args({1, 16})->Args({1, 64})->Args({32, 128})->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));


}  // namespace
