#pragma once
// The capture writer: takes what waits on the queue, finds the authors'
// handles (from its cache or the public AppView's profile query, a few
// look-ups at a time, one per author) and stores the captures whose handles
// are settled together, each as an automatic rating of its author.

#include <algorithm>
#include <chrono>
#include <cstdint>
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

// At most a full queue taken at once. The writer stores what it took in
// holds of the store of about kStoreHold each, in order; between two holds
// a page command that asked for the store meanwhile goes first.
inline constexpr std::size_t kWriterBatch = 1000;
// The longest the writer means to hold the store at a time. Every hold
// pays fixed costs (at 100,000 ratings a transaction of 250 captures took
// about 140 ms, most of it the commit).
inline constexpr std::chrono::milliseconds kStoreHold{250};
// The engine folds its log into the file (a checkpoint) in a hold of its
// own, never inside the writer's holds, and no read of the store can start
// while it folds. A fold rewrites every list of edges that changed, so its
// cost soon stops growing with the log: measured at 100,000 ratings, 0.3-0.4
// s for the log of 250 captures, about 1 s from 2 MiB (2,000 captures) on,
// 1.2 s for 16 MiB. While the writer catches up it therefore lets the log
// grow to this size (the page then meets a fold once per some 7,000
// captures, and the writer stores over 1,000 a second), and when it has
// caught up it folds what the engine would have folded. A log this size
// adds about 20 MiB while it lasts and 0.6 s to the next start after a
// crash, when it is read back.
inline constexpr std::uint64_t kWriterLogCap = std::uint64_t{8} << 20;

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

// How many captures the writer's next hold of the store takes: scaled from
// what the last full hold took towards about four fifths of kStoreHold (the
// rest is room for a slow commit), at most doubling from one to the next,
// and never fewer than the first: below that a hold's fixed costs (most of
// them the commit's) outweigh what it stores, and on a machine too busy for
// even that to fit in kStoreHold, fewer captures would hardly shorten the
// hold but would store far fewer a second.
class HoldSize {
 public:
  static constexpr std::size_t kFirst = 64;
  explicit HoldSize(std::size_t bound) : bound_(std::max<std::size_t>(bound, 1)), size_(std::min(kFirst, bound_)) {}
  std::size_t next() const { return size_; }
  // A hold of `stored` captures lasted `took`.
  void took(std::size_t stored, std::chrono::nanoseconds took);

 private:
  std::size_t bound_;
  std::size_t size_;
};

// Stores the captures in order, with the same effect and the same lines as
// storing them one by one, in holds of the store sized by `holds`: each
// hold one transaction (one by one when its existence check fails), and
// the log folded in a hold of its own when it reaches kWriterLogCap.
void store_captures(const AppHandle& app, std::vector<SettledCapture> captures, HoldSize& holds);
// Folds the engine's log, in a hold of its own, when it has grown to the
// size at which the engine would fold it by itself: what the writer does
// when it has caught up.
void fold_log_if_due(const AppHandle& app);
// The same captures with fresh holds, the log folded after them when due.
void store_captures(const AppHandle& app, std::vector<SettledCapture> captures);

// The writer task: runs until the queue has closed and is empty. Each
// author's captures are stored in queue order; an author whose look-up is
// under way holds back only their own (and the others' for at most 250 ms,
// to share a transaction with them).
void save_captures(const AppHandle& app, std::shared_ptr<CaptureQueue> queue, std::shared_ptr<HandleCache> cache,
                   WriterOptions options = {});

}  // namespace tolvane::firehose
