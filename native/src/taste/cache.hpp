#pragma once
// TasteState: what the taste model keeps for the whole run, the sentence
// model it obtained once and the vectors of the texts it has embedded, keyed
// by a 64-bit hash of the text. Nothing of it is written to disk.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "semantic/embedder.hpp"
#include "semantic/state.hpp"

namespace tolvane {

namespace taste {

using semantic::Embedder;
using semantic::Vector;
using EmbedderPtr = std::shared_ptr<const Embedder>;

// One batch of texts to vectors, as Embedder::embed does it.
using EmbedFn = std::function<Result<std::vector<Vector>>(const std::vector<std::string_view>&)>;
// Where a model comes from when the taste model has none yet (the watchlist
// matcher's model, or a fresh load of the model files).
using ModelSource = std::function<Result<EmbedderPtr>()>;

// The watchlist matcher's model when it has one loaded, else a fresh load of
// the model files (or the matcher's not-downloaded error).
ModelSource model_source(std::shared_ptr<semantic::SemanticState> matcher);

// SipHash-1-3 of the message with the key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view message);
// The cache key of a text: SipHash-1-3, key (0, 0), over its UTF-8 bytes
// followed by one 0xFF byte.
std::uint64_t text_key(std::string_view text);

inline constexpr std::size_t kEmbedChunk = 32;

// The processors this process may run on (its affinity mask), at least 1.
std::size_t usable_processors();

using Job = std::function<bool(std::size_t)>;
// Starts a helper (a callable that takes jobs until none is left) on another
// thread, or throws when no thread can be had.
using Spawn = std::function<void(std::function<void()>)>;

// Runs job(0) ... job(count - 1), each once, the calling thread and up to
// `width - 1` helpers started by `spawn` taking them in ascending order;
// returns when every job taken has ended. A job that returns false or throws
// stops the others from taking more; the first exception a job threw is
// thrown again on the calling thread once all have ended. Helpers that
// start after the work is all taken, or after the call has returned, leave
// at once, so a saturated pool only makes the calling thread do more of it,
// and a helper that cannot be started at all leaves the rest of the work to
// those that could.
void run_in_parallel(const Spawn& spawn, std::size_t width, std::size_t count, const Job& job);
// The same with helpers on the run time's blocking pool (none without one).
void run_in_parallel(Runtime* pool, std::size_t width, std::size_t count, const Job& job);
inline constexpr std::size_t kCacheCapacity = 20'000;

}  // namespace taste

// A handle: copies share one state.
class TasteState {
 public:
  TasteState();

  // One vector per text, in input order: cached ones from the cache, the
  // others from the model in chunks of at most 32 distinct texts, no lock
  // held while the model runs. The cache is emptied whole when a chunk would
  // take it past its capacity; the vectors a call computed still make up
  // that call's own result.
  //
  // With a run time, the chunks are embedded side by side on its blocking
  // pool, at most as many at once as this process may use processors (the
  // calling thread is one of them); without, one after another on the
  // calling thread. Either way the chunks are stored in the cache in input
  // order, so the cache ends up the same, and a failed chunk leaves the
  // chunks before it stored and none after it.
  Result<std::vector<taste::Vector>> embed(const taste::Embedder& model, const std::vector<std::string_view>& texts,
                                           Runtime* pool = nullptr) const;
  Result<std::vector<taste::Vector>> embed_with(const taste::EmbedFn& embed_batch,
                                                const std::vector<std::string_view>& texts,
                                                Runtime* pool = nullptr) const;

  // The model the taste model uses: the one kept from an earlier call, or a
  // new one from the source, which is then kept for the rest of the run.
  // A failure of the source is returned and nothing is kept.
  Result<taste::EmbedderPtr> embedder(const taste::ModelSource& source) const;

  std::size_t cache_size() const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace tolvane
