#pragma once
// Captured posts on their way to the store: one bounded queue, many senders
// (the listener, and each capture that a meaning match releases), one
// receiver (the writer). The queue closes when its last sender goes; the
// writer then stores what is left and ends.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/runtime.hpp"

namespace tolvane::firehose {

inline constexpr std::size_t kCaptureQueueCapacity = 1000;

struct CaptureTask {
  std::string did;   // the author
  std::string url;   // the captured link
  std::string text;  // the post's text as received
  std::int64_t time = 0;  // Unix seconds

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
