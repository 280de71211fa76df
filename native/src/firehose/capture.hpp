#pragma once
// Captured posts on their way to the store: one bounded queue, many senders
// (the listener, and each capture that a meaning match releases), one
// receiver (the writer). The queue closes when its last sender goes; the
// writer then stores what is left and ends.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/runtime.hpp"

namespace tolvane::firehose {

inline constexpr std::size_t kCaptureQueueCapacity = 1000;

// The feed positions (time_us) of captures that were read but are not yet
// stored. The listener never saves a cursor past the oldest of them, so a
// capture that a crash catches on the queue or in the writer is read again
// after the restart.
class UnstoredCaptures {
 public:
  // Registers `time_us` until the hold and all its copies are gone.
  class Hold {
   public:
    Hold() = default;
    // A hold plays no part in what a capture is.
    bool operator==(const Hold&) const { return true; }

   private:
    friend class UnstoredCaptures;
    struct Entry;
    std::shared_ptr<Entry> entry_;
  };

  Hold hold(std::int64_t time_us) const;
  std::optional<std::int64_t> oldest() const;
  // The cursor to save after reading up to `last_time`.
  std::int64_t cursor_for(std::int64_t last_time) const;

 private:
  struct State {
    std::mutex mutex;
    std::multiset<std::int64_t> times;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct UnstoredCaptures::Hold::Entry {
  std::shared_ptr<State> state;
  std::multiset<std::int64_t>::iterator at;
  Entry(std::shared_ptr<State> s, std::multiset<std::int64_t>::iterator it) : state(std::move(s)), at(it) {}
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry() {
    std::lock_guard lock(state->mutex);
    state->times.erase(at);
  }
};

inline UnstoredCaptures::Hold UnstoredCaptures::hold(std::int64_t time_us) const {
  Hold h;
  std::lock_guard lock(state_->mutex);
  h.entry_ = std::make_shared<Hold::Entry>(state_, state_->times.insert(time_us));
  return h;
}

inline std::optional<std::int64_t> UnstoredCaptures::oldest() const {
  std::lock_guard lock(state_->mutex);
  if (state_->times.empty()) return std::nullopt;
  return *state_->times.begin();
}

inline std::int64_t UnstoredCaptures::cursor_for(std::int64_t last_time) const {
  auto first = oldest();
  return first && *first < last_time ? *first : last_time;
}

struct CaptureTask {
  std::string did;   // the author
  std::string url;   // the captured link
  std::string text;  // the post's text as received
  std::int64_t time = 0;  // Unix seconds
  // Held from the moment the listener read the post until the writer is
  // done with it (stored, left alone or dropped).
  UnstoredCaptures::Hold unstored;

  bool operator==(const CaptureTask&) const = default;
};

using CaptureQueue = Channel<CaptureTask>;

// A sending end. Copies share one registration; when the last copy goes,
// the queue closes.
class CaptureSender {
 public:
  explicit CaptureSender(std::shared_ptr<CaptureQueue> queue)
      : senders_(std::make_shared<Senders>(std::move(queue))) {}

  // Waits while the queue is full; false when it is closed.
  bool send(CaptureTask task) const { return senders_->queue->send(std::move(task)); }

 private:
  struct Senders {
    explicit Senders(std::shared_ptr<CaptureQueue> q) : queue(std::move(q)) {}
    std::shared_ptr<CaptureQueue> queue;
    Senders(const Senders&) = delete;
    Senders& operator=(const Senders&) = delete;
    ~Senders() {
      if (queue) queue->close();
    }
  };
  std::shared_ptr<Senders> senders_;
};

// A capture held back for the meaning match: queued if the match succeeds,
// dropped silently when the queue has closed meanwhile.
struct PendingCapture {
  CaptureTask task;
  CaptureSender sender;
};

inline void send_capture(PendingCapture pending) {
  (void)pending.sender.send(std::move(pending.task));
}

}  // namespace tolvane::firehose
