#include "taste/cache.hpp"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tolvane {

namespace taste {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{p[i]} << (8 * i);
  return m;
}

// SipHash-1-3 over `body` followed by the optional single byte `extra`,
// without building the joined message.
std::uint64_t siphash13_with(std::uint64_t k0, std::uint64_t k1, std::string_view body, std::optional<unsigned char> extra) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const std::size_t whole = body.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le(p + i, 8));
  unsigned char tail[8] = {};
  std::size_t left = body.size() - whole;
  std::memcpy(tail, p + whole, left);
  if (extra) tail[left++] = *extra;
  const std::size_t length = body.size() + (extra ? 1 : 0);
  if (left == 8) {  // the extra byte completed a word
    s.absorb(load_le(tail, 8));
    left = 0;
  }
  s.absorb(load_le(tail, left) | (std::uint64_t(length & 0xff) << 56));
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

ModelSource model_source(std::shared_ptr<semantic::SemanticState> matcher) {
  return [matcher = std::move(matcher)]() -> Result<EmbedderPtr> { return matcher->embedder_or_load(); };
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view message) {
  return siphash13_with(k0, k1, message, std::nullopt);
}

std::uint64_t text_key(std::string_view text) { return siphash13_with(0, 0, text, 0xFF); }

std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

namespace {

// The work of one run_in_parallel call, shared with the helpers: a helper
// that starts late must find it still there, the work all taken.
struct Shared {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t next = 0, count = 0, running = 0;
  bool stopped = false;
  std::exception_ptr thrown;  // the first job's exception, for the caller
  // Valid while the caller waits, which it does until nothing runs and
  // nothing is left to take: only a thread that took a job calls it. The
  // caller clears it before it returns.
  const taste::Job* job = nullptr;

  void work() {
    for (;;) {
      std::size_t index;
      {
        std::lock_guard lock(mutex);
        if (stopped || next == count) return;
        index = next++;
        ++running;
      }
      bool ok = false;
      std::exception_ptr error;
      try {
        ok = (*job)(index);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(mutex);
      --running;
      if (error && !thrown) thrown = error;
      if (!ok) stopped = true;
      if (running == 0) idle.notify_all();
    }
  }
};

}  // namespace

void run_in_parallel(const Spawn& spawn, std::size_t width, std::size_t count, const Job& job) {
  auto shared = std::make_shared<Shared>();
  shared->count = count;
  shared->job = &job;
  const std::size_t helpers = spawn ? std::min(width, count) - std::min<std::size_t>(1, count) : 0;
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      spawn([shared] { shared->work(); });
    } catch (...) {
      break;  // no thread to be had: the helpers started, and this thread, do it all
    }
  }
  shared->work();
  // Everything is taken or stopped now; wait for what others still run.
  std::unique_lock lock(shared->mutex);
  shared->idle.wait(lock, [&] { return shared->running == 0; });
  // Helpers still queued find nothing to do, and nothing of this call.
  shared->stopped = true;
  shared->job = nullptr;
  if (shared->thrown) std::rethrow_exception(shared->thrown);
}

void run_in_parallel(Runtime* pool, std::size_t width, std::size_t count, const Job& job) {
  Spawn on_pool;
  if (pool != nullptr) on_pool = [pool](std::function<void()> helper) { (void)pool->spawn_blocking(std::move(helper)); };
  run_in_parallel(on_pool, width, count, job);
}

}  // namespace taste

struct TasteState::Inner {
  std::mutex model_mutex;
  taste::EmbedderPtr cached_embedder;

  std::mutex cache_mutex;
  std::unordered_map<std::uint64_t, taste::Vector> cache;
};

TasteState::TasteState() : inner_(std::make_shared<Inner>()) {}

Result<std::vector<taste::Vector>> TasteState::embed(const taste::Embedder& model,
                                                     const std::vector<std::string_view>& texts, Runtime* pool) const {
  return embed_with([&model](const std::vector<std::string_view>& batch) { return model.embed(batch); }, texts,
                    pool);
}

Result<std::vector<taste::Vector>> TasteState::embed_with(const taste::EmbedFn& embed_batch,
                                                          const std::vector<std::string_view>& texts,
                                                          Runtime* pool) const {
  const std::size_t n = texts.size();
  std::vector<std::uint64_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = taste::text_key(texts[i]);

  std::vector<std::optional<taste::Vector>> out(n);
  std::vector<std::size_t> missing;
  {
    std::lock_guard lock(inner_->cache_mutex);
    for (std::size_t i = 0; i < n; ++i) {
      auto found = inner_->cache.empty() ? inner_->cache.end() : inner_->cache.find(keys[i]);
      if (found != inner_->cache.end()) {
        out[i] = found->second;
      } else {
        missing.push_back(i);
      }
    }
  }
  if (missing.empty()) {
    std::vector<taste::Vector> all;
    all.reserve(n);
    for (auto& v : out) all.push_back(std::move(*v));
    return all;
  }

  // Each distinct missing text is embedded once, through its first position.
  std::vector<std::size_t> todo;
  {
    std::unordered_set<std::uint64_t> seen;
    for (std::size_t i : missing) {
      if (seen.insert(keys[i]).second) todo.push_back(i);
    }
  }

  // The chunks' vectors, computed side by side, then stored in input order.
  const std::size_t chunks = (todo.size() + taste::kEmbedChunk - 1) / taste::kEmbedChunk;
  std::vector<std::optional<Result<std::vector<taste::Vector>>>> computed(chunks);
  taste::run_in_parallel(pool, taste::usable_processors(), chunks, [&](std::size_t chunk) {
    const std::size_t start = chunk * taste::kEmbedChunk;
    const std::size_t end = std::min(todo.size(), start + taste::kEmbedChunk);
    std::vector<std::string_view> batch;
    batch.reserve(end - start);
    for (std::size_t j = start; j < end; ++j) batch.push_back(texts[todo[j]]);
    try {
      computed[chunk] = embed_batch(batch);
    } catch (const std::exception& e) {
      // Not how a model reports its failures, but one that gets through
      // still ends the call with its own text, as an error would.
      computed[chunk] = fail(e.what());
    }
    return computed[chunk]->ok();
  });

  // The vectors this call computed, kept aside: emptying the cache for a
  // later chunk must not take them from this call's own result.
  std::unordered_map<std::uint64_t, taste::Vector> own;
  for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
    // Every chunk before a failed one ran: they were taken before it.
    if (!computed[chunk]) return fail("embedding missing");
    auto& vectors = *computed[chunk];
    if (!vectors) return fail(vectors.error());
    const std::size_t start = chunk * taste::kEmbedChunk;
    const std::size_t end = std::min(todo.size(), start + taste::kEmbedChunk);
    const std::size_t paired = std::min(vectors->size(), end - start);
    {
      std::lock_guard lock(inner_->cache_mutex);
      auto& cache = inner_->cache;
      if (!cache.empty() && cache.size() + vectors->size() > taste::kCacheCapacity) cache.clear();
      for (std::size_t j = 0; j < paired; ++j) cache.insert_or_assign(keys[todo[start + j]], (*vectors)[j]);
    }
    for (std::size_t j = 0; j < paired; ++j) own.insert_or_assign(keys[todo[start + j]], std::move((*vectors)[j]));
  }

  {
    std::lock_guard lock(inner_->cache_mutex);
    for (std::size_t i : missing) {
      if (auto mine = own.find(keys[i]); mine != own.end()) {
        out[i] = mine->second;
      } else if (auto cached = inner_->cache.find(keys[i]); cached != inner_->cache.end()) {
        out[i] = cached->second;
      }
    }
  }

  std::vector<taste::Vector> all;
  all.reserve(n);
  for (auto& v : out) {
    if (!v) return fail("embedding missing");
    all.push_back(std::move(*v));
  }
  return all;
}

Result<taste::EmbedderPtr> TasteState::embedder(const taste::ModelSource& source) const {
  {
    std::lock_guard lock(inner_->model_mutex);
    if (inner_->cached_embedder) return inner_->cached_embedder;
  }
  // No lock while a model is being loaded: two first calls may both load
  // one; the one stored last stays, each caller uses what it got.
  auto model = source();
  if (!model) return fail(model.error());
  std::lock_guard lock(inner_->model_mutex);
  inner_->cached_embedder = *model;
  return *model;
}

std::size_t TasteState::cache_size() const {
  std::lock_guard lock(inner_->cache_mutex);
  return inner_->cache.size();
}

}  // namespace tolvane
