// The taste commands at a realistic size: 30 feed posts scored against
// 1,000 rated links, with the embedding cache warm and cold, and the taste
// report at 1,000 rated links. The model has the real sentence model's shape
// (BERT, 6 layers, hidden size 384, 12 heads, 1,536 intermediate, 30,522
// word pieces) with random weights; the texts are made of words the test
// tokenizer knows whole, so each word is about one token as with the real
// vocabulary.
//
// Each command is measured beside its floor, the model's own work on the
// same new texts (Embedder::embed in chunks of 32, side by side on the
// blocking pool as the commands run them, nothing else), so that what the
// taste model adds on top (store reads, hashing, the cache, the neighbour
// vote, the report) shows as the difference:
//   tolvane_bench --benchmark_filter=^taste/ --benchmark_out=taste.json
// The commands print their "[taste]" lines to standard output as they do in
// the program. The work runs on the blocking pool, so the figures are wall
// time and the whole process's CPU time; on a busy machine compare the CPU
// column and medians of interleaved repetitions:
//   tolvane_bench --benchmark_filter='^taste/(scores_warm|scores_cached)' \
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
//     --benchmark_report_aggregates_only=true
// The embedding uses as many processors as the process may: under
// `taskset -c 0` the same figures are those of one core.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/database.hpp"
#include "database/ratings.hpp"
#include "fresh_process.hpp"
#include "semantic/embedder.hpp"
#include "taste/cache.hpp"
#include "taste/report.hpp"
#include "taste/scores.hpp"

namespace fs = std::filesystem;

namespace tolvane {
namespace {

constexpr int kRatedLinks = 1000;
constexpr int kPoolPosts = 200;
constexpr int kFeedPosts = 30;
constexpr const char* kLayout = "v1";

const fs::path kTokenizer = fs::path(TOLVANE_SOURCE_DIR) / "tests/fixtures/semantic/tokenizer.json";

const std::vector<std::string> kWords = {"the",   "hello", "world",  "cafe",  "naive", "resume", "jazz",
                                         "music", "this",  "is",     "about", "before", "after", "yes",
                                         "no",    "ok",    "tab",    "here",  "new",   "quick",  "brown",
                                         "fox",   "things", "istanbul", "a",  "b",     "c"};

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// A text of 10 to 25 known words.
std::string sentence(std::mt19937& rng) {
  std::uniform_int_distribution<int> length(10, 25), word(0, static_cast<int>(kWords.size()) - 1);
  std::string out;
  for (int n = length(rng); n > 0; --n) {
    if (!out.empty()) out += ' ';
    out += kWords[static_cast<std::size_t>(word(rng))];
  }
  return out;
}

// --- the model -----------------------------------------------------------------

struct Tensor {
  std::string name;
  std::vector<std::uint64_t> shape;
  enum { Random, Ones, Zeros } fill;
};

void write_model(const fs::path& dir) {
  const std::uint64_t vocab = 30522, hidden = 384, inter = 1536, layers = 6, positions = 512, types = 2;
  std::vector<Tensor> tensors = {
      {"embeddings.word_embeddings.weight", {vocab, hidden}, Tensor::Random},
      {"embeddings.position_embeddings.weight", {positions, hidden}, Tensor::Random},
      {"embeddings.token_type_embeddings.weight", {types, hidden}, Tensor::Random},
      {"embeddings.LayerNorm.weight", {hidden}, Tensor::Ones},
      {"embeddings.LayerNorm.bias", {hidden}, Tensor::Zeros},
  };
  for (std::uint64_t i = 0; i < layers; ++i) {
    const std::string p = "encoder.layer." + std::to_string(i) + ".";
    auto linear = [&](const std::string& name, std::uint64_t out, std::uint64_t in) {
      tensors.push_back({p + name + ".weight", {out, in}, Tensor::Random});
      tensors.push_back({p + name + ".bias", {out}, Tensor::Zeros});
    };
    auto norm = [&](const std::string& name) {
      tensors.push_back({p + name + ".weight", {hidden}, Tensor::Ones});
      tensors.push_back({p + name + ".bias", {hidden}, Tensor::Zeros});
    };
    linear("attention.self.query", hidden, hidden);
    linear("attention.self.key", hidden, hidden);
    linear("attention.self.value", hidden, hidden);
    linear("attention.output.dense", hidden, hidden);
    norm("attention.output.LayerNorm");
    linear("intermediate.dense", inter, hidden);
    linear("output.dense", hidden, inter);
    norm("output.LayerNorm");
  }
  nlohmann::json header = nlohmann::json::object();
  std::uint64_t offset = 0;
  for (const auto& t : tensors) {
    std::uint64_t count = 1;
    for (auto d : t.shape) count *= d;
    header[t.name] = {{"dtype", "F32"}, {"shape", t.shape}, {"data_offsets", {offset, offset + count * 4}}};
    offset += count * 4;
  }
  std::string text = header.dump();
  while (text.size() % 8 != 0) text += ' ';
  std::ofstream out(dir / "model.safetensors", std::ios::binary);
  std::uint64_t length = text.size();
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>((length >> (8 * i)) & 0xff));
  out << text;
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  std::vector<float> buffer;
  for (const auto& t : tensors) {
    std::uint64_t count = 1;
    for (auto d : t.shape) count *= d;
    buffer.assign(count, t.fill == Tensor::Ones ? 1.0f : 0.0f);
    if (t.fill == Tensor::Random) {
      for (auto& x : buffer) x = normal(rng);
    }
    out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(count * 4));
  }
  check(out.good(), "could not write the model");

  // The test model's configuration with the real model's sizes.
  nlohmann::json config = nlohmann::json::parse(std::ifstream(kTokenizer.parent_path() / "config.json"));
  config["hidden_size"] = hidden;
  config["intermediate_size"] = inter;
  config["max_position_embeddings"] = positions;
  config["num_attention_heads"] = 12;
  config["num_hidden_layers"] = layers;
  config["type_vocab_size"] = types;
  config["vocab_size"] = vocab;
  std::ofstream(dir / "config.json") << config.dump(2);
  fs::copy_file(kTokenizer, dir / "tokenizer.json", fs::copy_options::overwrite_existing);
}

taste::EmbedderPtr model() {
  static taste::EmbedderPtr loaded = [] {
    const fs::path dir = fs::path(TOLVANE_BENCH_CACHE) / (std::string("taste-model-") + kLayout);
    if (!fs::exists(dir / "done")) {
      fs::create_directories(dir);
      write_model(dir);
      std::ofstream(dir / "done") << "ok";
    }
    auto m = semantic::Embedder::load(dir);
    check(m.ok(), m.ok() ? "" : m.error());
    return *m;
  }();
  return loaded;
}

// --- the store -----------------------------------------------------------------

// 1,000 links the user rated (tags and a review each), two posts by others
// about every other one, and 200 everyday posts about links nobody rated.
struct Store {
  std::vector<std::string> link_texts;  // every text the rated links carry
  std::vector<std::string> pool_texts;
  std::unique_ptr<DbState> db;
};

Store& store() {
  static Store s = [] {
    Store out;
    std::mt19937 rng(11);
    const fs::path dir = fs::path(TOLVANE_BENCH_CACHE) / (std::string("taste-store-") + kLayout);
    const bool built = fs::exists(dir / "done");
    if (!built) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    auto opened = database::open_db((dir / "tolvane.db").string());
    check(opened.ok(), opened.ok() ? "" : opened.error());
    out.db = std::make_unique<DbState>(std::move(*opened));
    auto save = [&](const std::string& owner, const std::string& url, std::int64_t enjoyment, std::int64_t time,
                    std::vector<std::string> tags, std::optional<std::string> review, std::optional<std::string> post) {
      RatingData d;
      d.id = owner + ":" + url;
      d.enjoyment = enjoyment;
      d.time = time;
      d.tags = std::move(tags);
      d.review_text = std::move(review);
      d.post_text = std::move(post);
      if (built) return;
      auto saved = out.db->with_conn([&](GraphConnection& c) { return database::save_rating(c, std::move(d)); });
      check(saved && saved->ok(), "seeding the store failed");
    };
    // The same random sequence whether or not the file was built, so the
    // texts are known without reading them back.
    for (int i = 0; i < kRatedLinks; ++i) {
      const std::string url = "rated" + std::to_string(i) + ".example";
      std::string review = sentence(rng);
      save("Tolvane", url, 1 + i % 10, i, {kWords[i % kWords.size()]}, review, std::nullopt);
      if (i % 2 == 0) {
        for (int k = 0; k < 2; ++k) {
          std::string post = sentence(rng);
          out.link_texts.push_back(post);
          save("did:plc:o" + std::to_string(k), url, 10, i, {"firehose-auto"}, std::nullopt, post);
        }
      }
      out.link_texts.push_back(kWords[i % kWords.size()] + ". " + review);
    }
    for (int i = 0; i < kPoolPosts; ++i) {
      std::string post = sentence(rng);
      out.pool_texts.push_back(post);
      save("did:plc:p" + std::to_string(i % 50), "pool" + std::to_string(i) + ".example", 10, 10'000 + i,
           {"firehose-auto"}, std::nullopt, post);
    }
    if (!built) std::ofstream(dir / "done") << "ok";
    return out;
  }();
  return s;
}

Runtime& runtime() {
  static Runtime rt(Runtime::Options{2, 8});
  return rt;
}

taste::ModelSource source() {
  return []() -> Result<taste::EmbedderPtr> { return model(); };
}

std::vector<std::string> feed_posts(std::uint32_t seed) {
  std::mt19937 rng(1000 + seed);
  std::vector<std::string> posts;
  for (int i = 0; i < kFeedPosts; ++i) posts.push_back(sentence(rng));
  return posts;
}

// The model alone on texts, in chunks of 32 side by side.
void embed_directly(const std::vector<std::string>& texts) {
  const auto& m = *model();
  const std::size_t chunks = (texts.size() + taste::kEmbedChunk - 1) / taste::kEmbedChunk;
  std::atomic<bool> failed{false};
  taste::run_in_parallel(&runtime(), taste::usable_processors(), chunks, [&](std::size_t chunk) {
    const std::size_t start = chunk * taste::kEmbedChunk;
    std::vector<std::string_view> batch;
    for (std::size_t i = start; i < std::min(texts.size(), start + taste::kEmbedChunk); ++i) batch.push_back(texts[i]);
    auto v = m.embed(batch);
    benchmark::DoNotOptimize(v);
    if (!v.ok()) failed = true;
    return v.ok();
  });
  check(!failed, "embedding failed");
}

void scores_call(const TasteState& state, std::uint32_t seed) {
  auto r = taste::taste_scores(runtime(), state, source(), *store().db, feed_posts(seed));
  check(r.ok() && r->is_array(), r.ok() ? "no scores" : r.error());
  benchmark::DoNotOptimize(r);
}

// One state warmed once for every warm run (the benchmark library calls each
// function several times): the rated links' texts and the pool are cached.
const TasteState& warm_state() {
  static TasteState state = [] {
    TasteState s;
    auto r = taste::taste_diagnostics(runtime(), s, source(), *store().db);
    check(r.ok(), r.ok() ? "" : r.error());
    return s;
  }();
  return state;
}

// Warm: the rated links' texts are cached; each call brings 30 new posts.
void BM_ScoresWarm(benchmark::State& st) {
  const TasteState& state = warm_state();
  static std::uint32_t seed = 1;
  for (auto _ : st) scores_call(state, seed++);
  st.counters["posts"] = kFeedPosts;
  st.counters["rated_links"] = kRatedLinks;
}
BENCHMARK(BM_ScoresWarm)->Name("taste/scores_warm")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(5.0);

// Everything but the model: the same 30 posts every time, all cached.
void BM_ScoresCached(benchmark::State& st) {
  const TasteState& state = warm_state();
  scores_call(state, 0);
  for (auto _ : st) scores_call(state, 0);
}
BENCHMARK(BM_ScoresCached)->Name("taste/scores_cached")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(3.0);

// Its floor: the model embedding 30 new posts, nothing else.
void BM_ScoresWarmFloor(benchmark::State& st) {
  static std::uint32_t seed = 1;
  for (auto _ : st) embed_directly(feed_posts(seed++));
}
BENCHMARK(BM_ScoresWarmFloor)->Name("taste/scores_warm_floor")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(5.0);

// Cold: an empty cache, so every text of every rated link is embedded too.
void BM_ScoresCold(benchmark::State& st) {
  std::uint32_t seed = 1;
  for (auto _ : st) {
    TasteState state;
    scores_call(state, seed++);
  }
  st.counters["texts"] = static_cast<double>(store().link_texts.size() + kFeedPosts);
}
BENCHMARK(BM_ScoresCold)->Name("taste/scores_cold")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(2);

void BM_ScoresColdFloor(benchmark::State& st) {
  std::uint32_t seed = 1;
  for (auto _ : st) {
    auto texts = store().link_texts;
    auto posts = feed_posts(seed++);
    texts.insert(texts.end(), posts.begin(), posts.end());
    embed_directly(texts);
  }
}
BENCHMARK(BM_ScoresColdFloor)->Name("taste/scores_cold_floor")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(2);

void diagnostics_call(const TasteState& state) {
  auto r = taste::taste_diagnostics(runtime(), state, source(), *store().db);
  check(r.ok() && (*r)["rated_links"] == kRatedLinks, r.ok() ? "wrong report" : r.error());
  benchmark::DoNotOptimize(r);
}

// The report from an empty cache (everything embedded) and from a warm one
// (the store reads, the leave-one-out pass and the pool only: everything
// but the model).
void BM_DiagnosticsCold(benchmark::State& st) {
  for (auto _ : st) {
    TasteState state;
    diagnostics_call(state);
  }
  st.counters["texts"] = static_cast<double>(store().link_texts.size() + store().pool_texts.size());
}
BENCHMARK(BM_DiagnosticsCold)->Name("taste/diagnostics_cold")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(2);

void BM_DiagnosticsColdFloor(benchmark::State& st) {
  for (auto _ : st) {
    auto texts = store().link_texts;
    texts.insert(texts.end(), store().pool_texts.begin(), store().pool_texts.end());
    embed_directly(texts);
  }
}
BENCHMARK(BM_DiagnosticsColdFloor)->Name("taste/diagnostics_cold_floor")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(2);

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return 0;
}

// The resident peak of embedding many new texts at once, as a taste report
// over a large store does: 3,000 texts of 7 to 256 tokens through
// TasteState::embed, side by side on a blocking pool of 8 threads, in a
// process of its own with the program's heap. "peak_above_MiB" is the peak
// (VmHWM, reset just before) above the resident size just before,
// "before_MiB" (the model loaded, the pool warm): goal at most 128 MiB on 8
// cores. The vectors themselves (4.4 MiB) are part of it.
void BM_EmbedPeak(benchmark::State& st) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> words(5, 254), word(0, static_cast<int>(kWords.size()) - 1);
  std::vector<std::string> texts(3000);
  for (auto& text : texts) {
    for (int n = words(rng); n > 0; --n) text += kWords[static_cast<std::size_t>(word(rng))] + " ";
  }
  model();  // written to the cache here, read again by the measuring process
  std::optional<std::vector<double>> figures;
  for (auto _ : st) {
    figures = bench::in_fresh_process([&]() -> std::vector<double> {
      auto loaded = semantic::Embedder::load(fs::path(TOLVANE_BENCH_CACHE) / (std::string("taste-model-") + kLayout));
      if (!loaded.ok()) return {};
      Runtime pool(Runtime::Options{2, 8});
      const std::vector<std::string_view> views(texts.begin(), texts.end());
      // The pool's threads started and the shapes' primitives made.
      if (!TasteState().embed(**loaded, {views.begin(), views.begin() + 256}, &pool).ok()) return {};
      TasteState state;
      malloc_trim(0);
      const long before = status_kib("VmRSS:");
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
      const auto start = std::chrono::steady_clock::now();
      auto vectors = state.embed(**loaded, views, &pool);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!vectors.ok() || vectors->size() != texts.size()) return {};
      return {static_cast<double>(before) / 1024.0, static_cast<double>(status_kib("VmHWM:") - before) / 1024.0,
              seconds};
    });
  }
  if (!figures || figures->size() != 3) {
    st.SkipWithError("the measuring process failed");
    return;
  }
  st.counters["before_MiB"] = (*figures)[0];
  st.counters["peak_above_MiB"] = (*figures)[1];
  st.counters["embed_s"] = (*figures)[2];
  st.counters["texts"] = static_cast<double>(texts.size());
}
BENCHMARK(BM_EmbedPeak)->Name("taste/embed_peak")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_DiagnosticsWarm(benchmark::State& st) {
  for (auto _ : st) diagnostics_call(warm_state());
}
BENCHMARK(BM_DiagnosticsWarm)->Name("taste/diagnostics_warm")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(3.0);

}  // namespace
}  // namespace tolvane
