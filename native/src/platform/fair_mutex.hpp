#pragma once
// A mutex that is taken in the order it was asked for. A plain mutex lets
// the thread that just released it take it straight back, so a writer that
// holds the store again and again keeps everybody else waiting for as long
// as it has work; here whoever asked first goes next.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tolvane {

class FairMutex {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }

  void unlock() {
    {
      std::lock_guard guard(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

  // Threads waiting for their turn, besides the one holding the mutex.
  std::uint64_t waiting() const {
    std::lock_guard guard(mutex_);
    return next_ - serving_ - (next_ != serving_ ? 1 : 0);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;     // the ticket of the next to ask
  std::uint64_t serving_ = 0;  // the ticket whose turn it is
};

}  // namespace tolvane
