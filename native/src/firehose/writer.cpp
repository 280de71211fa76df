#include "firehose/writer.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <span>
#include <unordered_set>

#include "database/captures.hpp"
#include "database/database.hpp"
#include "database/rating_data.hpp"
#include "links/links.hpp"
#include "platform/http.hpp"
#include "platform/strict_json.hpp"

namespace tolvane::firehose {
namespace {

// A DID goes into the query as it is; only bytes that no DID may hold are
// percent-encoded, so that no DID from the network can add to or cut the
// request.
std::string query_value(std::string_view did) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(did.size());
  for (char ch : did) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '_' || c == ':' || c == '%' || c == '-';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

RatingData capture_rating(const CaptureTask& task, const std::string& minimal, std::optional<std::string> handle) {
  RatingData r;
  r.id = task.did + ":" + minimal;
  r.handle = std::move(handle);
  r.enjoyment = 10;
  r.time = task.time;
  r.tags = {std::string(kCaptureTag)};
  r.post_text = task.text;
  r.is_explicit_review = false;
  r.is_public = false;
  return r;
}

std::string saved_line(const std::string& did, const std::string& minimal) {
  return "\xE2\x9C\x85 SAVED: " + did + " -> " + minimal + "\n";
}

void print_out(const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_busy(std::span<const SettledCapture> captures) {
  std::string lines;
  for (const auto& c : captures) lines += "[firehose] database busy (syncing), dropped capture for " + c.task.did + "\n";
  std::fwrite(lines.data(), 1, lines.size(), stderr);
}

// One hold of the store: the captures as ratings, in one transaction when
// they are several, with the engine's checkpoint left for a hold of its
// own. The lines are printed and the feed positions freed under the hold,
// before anyone else can see the ratings. Nullopt when the store was
// closed.
struct Hold {
  std::chrono::nanoseconds took;
  std::uint64_t log_bytes = 0;  // the engine's log after it
};
std::optional<Hold> store_in_one_hold(DbState& db, std::span<SettledCapture> captures) {
  return db.with_conn([&](GraphConnection& conn) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> minimal;
    std::vector<RatingData> ratings;
    minimal.reserve(captures.size());
    ratings.reserve(captures.size());
    for (const auto& c : captures) {
      minimal.push_back(minimize_link(c.task.url));
      ratings.push_back(capture_rating(c.task, minimal.back(), c.handle));
    }
    std::vector<database::CaptureOutcome> outcomes;
    {
      auto deferred = conn.defer_checkpoints();
      outcomes = database::save_capture_ratings(conn, std::move(ratings));
    }
    std::string lines;
    for (std::size_t i = 0; i < captures.size(); ++i) {
      if (outcomes[i] == database::CaptureOutcome::saved) lines += saved_line(captures[i].task.did, minimal[i]);
    }
    print_out(lines);
    for (auto& c : captures) c.task.unstored = {};
    return Hold{std::chrono::steady_clock::now() - started, conn.log_bytes()};
  });
}

// The engine's checkpoint in a hold of its own, unless the log has been
// folded meanwhile (by another writer's commit) below `at_least`.
void fold_log(DbState& db, std::optional<std::uint64_t> at_least) {
  db.with_conn([&](GraphConnection& conn) {
    if (at_least ? conn.log_bytes() < *at_least : !conn.checkpoint_due()) return true;
    if (auto folded = conn.checkpoint(); !folded) {
      std::cerr << "[firehose] folding the store's log failed: " << folded.error() << std::endl;
    }
    return true;
  });
}

// The options' resolver, or the AppView's profile query with one set of
// open connections for all the look-ups that it makes: a look-up reuses a
// connection that an earlier one left open.
HandleResolver resolver_of(const WriterOptions& options) {
  if (options.resolve) return options.resolve;
  return [url = options.appview_url, limits = options.limits,
          connections = std::make_shared<http::Connections>()](std::string_view did) {
    return resolve_handle(did, url, limits, connections);
  };
}

// The writer's handle look-ups: at most `lookups_in_flight` at a time on
// the run time's pool for blocking work, in the order asked, one per DID
// however many of its captures wait. Each job goes on to the next DID
// waiting when it is done, so look-ups keep going while the writer stores.
// A job that never finishes its round (dropped unrun at the run time's
// tear-down, or ended by an exception such as an allocation failure)
// reports the DID it had taken as failed, and when it was the last job,
// every DID still waiting too, so the writer never waits for ever.
class Lookups {
 public:
  Lookups(const AppHandle& app, const WriterOptions& options)
      : app_(app), resolve_(resolver_of(options)), max_(std::max<std::size_t>(options.lookups_in_flight, 1)) {}

  bool asked(const std::string& did) const { return asked_.contains(did); }

  void ask(const std::string& did) {
    if (!asked_.insert(did).second) return;
    bool start = false;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->waiting.push_back(did);
      if (shared_->running < max_) {
        ++shared_->running;
        start = true;
      }
    }
    if (start) spawn_job();
  }

  // Waits at most `limit` for a look-up to end; gives those that have.
  std::vector<std::pair<std::string, std::optional<std::string>>> finished(std::chrono::milliseconds limit) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    {
      std::unique_lock lock(shared_->mutex);
      shared_->changed.wait_for(lock, limit, [&] { return !shared_->done.empty(); });
      out.swap(shared_->done);
    }
    for (const auto& [did, _] : out) asked_.erase(did);
    return out;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> waiting;
    std::size_t running = 0;
    std::vector<std::pair<std::string, std::optional<std::string>>> done;
  };
  // Owned by one job; its end settles what the job left unsettled.
  struct Job {
    std::shared_ptr<Shared> shared;
    bool finished = false;            // left its loop with nothing waiting
    std::optional<std::string> taken;  // the DID under way
    explicit Job(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() {
      if (finished) return;
      std::lock_guard lock(shared->mutex);
      if (taken) shared->done.emplace_back(std::move(*taken), std::nullopt);
      if (--shared->running == 0) {
        for (auto& did : shared->waiting) shared->done.emplace_back(std::move(did), std::nullopt);
        shared->waiting.clear();
      }
      shared->changed.notify_all();
    }
  };

  void spawn_job() {
    auto job = std::make_shared<Job>(shared_);
    (void)app_.runtime().spawn_blocking([job, resolve = resolve_] {
      Shared& shared = *job->shared;
      while (true) {
        {
          std::lock_guard lock(shared.mutex);
          if (shared.waiting.empty()) {
            --shared.running;
            job->finished = true;
            return;
          }
          job->taken = std::move(shared.waiting.front());
          shared.waiting.pop_front();
        }
        auto handle = resolve(*job->taken);
        std::lock_guard lock(shared.mutex);
        shared.done.emplace_back(std::move(*job->taken), std::move(handle));
        job->taken.reset();
        shared.changed.notify_all();
      }
    });
  }

  AppHandle app_;
  HandleResolver resolve_;
  std::size_t max_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::unordered_set<std::string> asked_;
};

}  // namespace

std::optional<std::string> resolve_handle(std::string_view did) {
  return resolve_handle(did, kPublicAppviewUrl, LookupLimits{});
}

std::optional<std::string> resolve_handle(std::string_view did, std::string_view appview_url,
                                          const LookupLimits& limits,
                                          std::shared_ptr<http::Connections> connections) {
  http::Request request;
  request.connections = std::move(connections);
  request.url = std::string(appview_url) + "/xrpc/app.bsky.actor.getProfile?actor=" + query_value(did);
  request.connect_timeout = limits.connect;
  request.total_timeout = limits.total;
  request.max_body = 1u << 20;
  auto response = http::send(request);
  if (!response) return std::nullopt;
  // Whatever the status: an error body simply has no handle.
  auto body = strict_json::parse(response->body);
  if (!body || !body->is_object()) return std::nullopt;
  auto it = body->find("handle");
  if (it == body->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void store_capture(const AppHandle& app, const CaptureTask& task, HandleCache& cache, const WriterOptions& options) {
  // The look-up happens before the store is held: no network wait in a hold.
  auto handle = cache.get(task.did);
  if (!handle) {
    handle = resolver_of(options)(task.did);
    if (handle) cache.put(task.did, *handle);
  }
  store_captures(app, {SettledCapture{task, std::move(handle)}});
}

void HoldSize::took(std::size_t stored, std::chrono::nanoseconds took) {
  const auto target = std::chrono::duration_cast<std::chrono::nanoseconds>(kStoreHold) * 4 / 5;
  if (stored == 0) return;
  // A hold that was not full says nothing of a larger one, unless it was
  // already too long.
  if (stored < size_ && took <= target) return;
  const double fitting = took.count() > 0 ? double(stored) * double(target.count()) / double(took.count())
                                          : double(bound_);
  const double largest = stored < size_ ? double(size_) : double(std::min(2 * size_, bound_));
  const double fewest = double(std::min(kFirst, bound_));
  size_ = static_cast<std::size_t>(std::clamp(fitting, fewest, std::max(fewest, largest)));
}

void store_captures(const AppHandle& app, std::vector<SettledCapture> captures, HoldSize& holds) {
  auto db = app.state<DbState>();
  std::span<SettledCapture> left(captures);
  while (!left.empty()) {
    const auto part = left.first(std::min(holds.next(), left.size()));
    left = left.subspan(part.size());
    std::optional<Hold> hold;
    if (db) hold = store_in_one_hold(*db, part);
    if (!hold) {
      print_busy(part);
      continue;
    }
    holds.took(part.size(), hold->took);
    if (hold->log_bytes >= kWriterLogCap) fold_log(*db, kWriterLogCap);
  }
}

void fold_log_if_due(const AppHandle& app) {
  if (auto db = app.state<DbState>()) fold_log(*db, std::nullopt);
}

void store_captures(const AppHandle& app, std::vector<SettledCapture> captures) {
  HoldSize holds(kWriterBatch);
  store_captures(app, std::move(captures), holds);
  fold_log_if_due(app);
}

void save_captures(const AppHandle& app, std::shared_ptr<CaptureQueue> queue, std::shared_ptr<HandleCache> cache,
                   WriterOptions options) {
  // How long the writer waits for a look-up before it looks at the queue again.
  constexpr std::chrono::milliseconds kLookupPoll{20};
  // How long ready captures wait for others whose look-ups are under way.
  constexpr std::chrono::milliseconds kGather{250};
  const std::size_t bound = std::max<std::size_t>(options.batch, 1);
  Lookups lookups(app, options);
  HoldSize holds(bound);
  std::deque<CaptureTask> held;  // taken, not yet stored, in queue order
  // Look-ups that ended (a failed one too) while captures of theirs wait.
  std::unordered_map<std::string, std::optional<std::string>> settled;
  // When the oldest of the captures ready to store became ready.
  std::chrono::steady_clock::time_point ready_since{};
  bool any_ready = false;

  while (true) {
    if (held.empty()) {
      auto first = queue->try_recv();
      if (!first) {
        // Caught up: the log is folded now, before the writer waits.
        fold_log_if_due(app);
        first = queue->recv();
      }
      if (!first) return;  // closed and drained
      held.push_back(std::move(*first));
    }
    while (held.size() < bound) {
      auto next = queue->try_recv();
      if (!next) break;
      held.push_back(std::move(*next));
    }
    for (const auto& task : held) {
      if (!settled.contains(task.did) && !lookups.asked(task.did) && !cache->get(task.did)) lookups.ask(task.did);
    }
    for (auto& [did, handle] : lookups.finished(std::chrono::milliseconds(0))) {
      if (handle) cache->put(did, *handle);
      settled[did] = std::move(handle);
    }

    auto settled_handle = [&](const CaptureTask& task) -> std::optional<std::optional<std::string>> {
      if (auto handle = cache->get(task.did)) return handle;
      if (auto it = settled.find(task.did); it != settled.end()) return it->second;
      return std::nullopt;
    };
    const auto now = std::chrono::steady_clock::now();
    std::size_t ready_count = 0;
    for (const auto& task : held) ready_count += settled_handle(task).has_value();
    if (ready_count > 0 && !any_ready) {
      any_ready = true;
      ready_since = now;
    }
    // While look-ups are under way, captures that are ready wait a moment
    // for more to join them: every transaction pays a fixed cost.
    const bool store_now = ready_count > 0 && (ready_count == held.size() || ready_count >= bound / 2 ||
                                               now - ready_since >= kGather);
    if (!store_now) {
      for (auto& [did, handle] : lookups.finished(kLookupPoll)) {
        if (handle) cache->put(did, *handle);
        settled[did] = std::move(handle);
      }
      continue;
    }
    any_ready = false;
    std::vector<SettledCapture> ready;
    std::deque<CaptureTask> waiting;
    for (auto& task : held) {
      if (auto handle = settled_handle(task)) {
        ready.push_back({std::move(task), std::move(*handle)});
      } else {
        waiting.push_back(std::move(task));
      }
    }
    held = std::move(waiting);
    store_captures(app, std::move(ready), holds);
    // A failed look-up is not kept: the author's next capture asks again.
    if (!settled.empty()) {
      std::unordered_set<std::string_view> still;
      for (const auto& task : held) still.insert(task.did);
      std::erase_if(settled, [&](const auto& entry) { return !still.contains(entry.first); });
    }
  }
}

}  // namespace tolvane::firehose
