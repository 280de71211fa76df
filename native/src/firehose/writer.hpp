#pragma once
// The capture writer: takes what waits on the queue, finds the authors'
// handles (from its cache or the public AppView's profile query, a few
// look-ups at a time, one per author) and stores the captures whose handles
// are settled together, each as an automatic rating of its author.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "firehose/capture.hpp"
#include "platform/http.hpp"
#include "shell/app.hpp"

namespace tolvane::firehose {

inline constexpr std::string_view kPublicAppviewUrl = "https://public.api.bsky.app";

// Handles found so far, by DID. Entries are added, never changed or removed.
class HandleCache {
 public:
  std::optional<std::string> get(const std::string& did) const {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(did);
    if (it == handles_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& did, const std::string& handle) {
    std::lock_guard lock(mutex_);
    handles_.try_emplace(did, handle);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> handles_;
};

// A look-up is bounded: an AppView that never answers must not hold the
// writer, and through the full queue the listener, for ever.
struct LookupLimits {
  std::chrono::milliseconds connect{5'000};
  std::chrono::milliseconds total{10'000};
};

// At most a full queue in one transaction. Every commit of the store may
// pay for a checkpoint of the whole store (about 0.6 s at 100,000 ratings),
// so smaller batches store fewer captures a second (measured into 100,000
// ratings: 230 a second at 100, 550 at 500, 830 at 1,000), while the longest
// wait of a command for the store stays that of one checkpoint (1.1-1.4 s
// at each size).
inline constexpr std::size_t kWriterBatch = 1000;
// Look-ups under way at once; a hanging AppView holds at most these.
inline constexpr std::size_t kLookupsInFlight = 8;

// How the writer finds the handle of a DID; none when the look-up fails.
using HandleResolver = std::function<std::optional<std::string>(std::string_view did)>;

struct WriterOptions {
  std::string appview_url{kPublicAppviewUrl};
  LookupLimits limits;
  // Unset: the AppView's profile query at `appview_url` within `limits`.
  HandleResolver resolve;
  std::size_t batch = kWriterBatch;
  std::size_t lookups_in_flight = kLookupsInFlight;
};

// A capture with its author's handle settled (none when the look-up failed).
struct SettledCapture {
  CaptureTask task;
  std::optional<std::string> handle;
};

// The author's handle from the AppView's profile of the DID; none when the
// request fails, the body is not JSON or has no "handle" string.
std::optional<std::string> resolve_handle(std::string_view did);
// With `connections`, the request goes over a connection that an earlier
// look-up left open, if there is one.
std::optional<std::string> resolve_handle(std::string_view did, std::string_view appview_url,
                                          const LookupLimits& limits,
                                          std::shared_ptr<http::Connections> connections = nullptr);

// Stores one capture (handle look-up first, then the store under its lock).
void store_capture(const AppHandle& app, const CaptureTask& task, HandleCache& cache, const WriterOptions& options);

// Stores the captures in one transaction under one hold of the store's
// lock, with the same effect and the same lines as storing them one by one
// in this order; when the batch cannot be written, one by one.
void store_captures(const AppHandle& app, std::vector<SettledCapture> captures);

// The writer task: runs until the queue has closed and is empty. Each
// author's captures are stored in queue order; an author whose look-up is
// under way holds back only their own (and the others' for at most 250 ms,
// to share a transaction with them).
void save_captures(const AppHandle& app, std::shared_ptr<CaptureQueue> queue, std::shared_ptr<HandleCache> cache,
                   WriterOptions options = {});

}  // namespace tolvane::firehose
