#pragma once
// The asynchronous run time shared by the whole program: a pool of worker
// threads for tasks (commands, the listener, short jobs), a separate pool for
// blocking work (model loading, embedding, scoring) whose jobs are awaited
// through a handle, timers, and bounded channels between tasks.
//
// Tasks are plain callables run to their end on one worker; a task that has
// to wait blocks its worker, so the worker pool is sized with room for the
// few long-lived loops the program keeps.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace tolvane {

// A move-only callable with no arguments and no result: a task's body may
// own move-only values (a responder, a channel end, a file).
class Task {
 public:
  Task() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
  Task(F&& f) : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->call(); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Model final : Concept {
    explicit Model(F f) : fn(std::move(f)) {}
    void call() override { fn(); }
    F fn;
  };
  std::unique_ptr<Concept> impl_;
};

// The text that a task which ended by an exception reports.
std::string describe_task_failure(std::exception_ptr error);

// The outcome of a job on the blocking pool. join() waits for it; a job that
// ended by an exception comes back as an error holding that failure's text.
template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::future<T> future) : future_(std::move(future)) {}

  Result<T> join() {
    try {
      if constexpr (std::is_void_v<T>) {
        future_.get();
        return {};
      } else {
        return future_.get();
      }
    } catch (...) {
      return fail(describe_task_failure(std::current_exception()));
    }
  }

  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    return future_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  std::future<T> future_;
};

// Tear-down. The run time's threads share one inner state that each of them
// keeps alive, so whoever destroys the Runtime, and on whatever thread, no
// thread ever joins itself:
// - destroyed on any other thread (the owner), it waits: every task already
//   queued runs to its end, every job on the blocking pool too, then all its
//   threads are joined;
// - destroyed on one of its own threads (a task dropped the last handle of
//   the object that owns it), it hands the same tear-down to a new thread
//   outside the pool, which waits for the task to return, joins every thread
//   and then frees the shared state.
// In both cases timers that are not yet due are dropped without running, and
// a task spawned after the tear-down began is dropped too.
class Runtime {
 public:
  struct Options {
    // Worker threads for tasks; 0 picks max(4, the number of processors).
    unsigned workers = 0;
    // Upper bound of threads on the blocking pool; they start on demand and
    // end after a while without work.
    unsigned max_blocking = 64;
    std::chrono::milliseconds blocking_keep_alive{10'000};
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();

  // The tear-down above, by an owner that wants it done before the Runtime
  // goes (so that every handle the tasks held has been released). Later
  // calls, and the destructor, then find nothing to do. Not on one of the
  // run time's own threads.
  void shutdown();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs the task on a worker thread, without waiting for it. An exception
  // that escapes it is written to standard error.
  void spawn(Task task);

  // Runs the task on a worker once the delay has passed.
  void spawn_after(std::chrono::steady_clock::duration delay, Task task);

  // Runs f on the blocking pool; the handle gives its result.
  template <class F>
  auto spawn_blocking(F&& f) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    submit_blocking(Task([promise, fn = std::forward<F>(f)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          promise->set_value();
        } else {
          promise->set_value(fn());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    }));
    return JoinHandle<R>(std::move(future));
  }

  unsigned worker_count() const { return worker_count_; }

  // True once a tear-down has begun: tasks that loop for the whole run end
  // on it, since the tear-down waits for every running task.
  bool stopping() const;

  // True on a worker, blocking-pool or timer thread of this run time.
  bool on_own_thread() const;

 private:
  void submit_blocking(Task task);

  struct Inner;
  std::shared_ptr<Inner> inner_;
  unsigned worker_count_ = 0;
};

// A bounded multi-producer, multi-consumer channel. send() waits while the
// channel is full; recv() waits while it is empty. After close() senders fail
// at once and receivers drain what is left, then get nullopt.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False when the channel is closed (the value is dropped).
  bool send(T value) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  enum class TrySend { Sent, Full, Closed };
  TrySend try_send(T value) {
    std::lock_guard lock(mutex_);
    if (closed_) return TrySend::Closed;
    if (items_.size() >= capacity_) return TrySend::Full;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return TrySend::Sent;
  }

  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return take(lock);
  }

  // nullopt on timeout as well as after close and drain.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return take(lock);
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(mutex_);
    return take(lock);
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tolvane
