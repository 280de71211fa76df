/*
 * Runs tasks on a fixed pool of workers sharing one queue, and blocking tasks on detached threads
 * that start on demand and end when idle. A timer thread hands due tasks to the pool. No queue's
 * mutex is held while a task runs, so a task may submit more work, and what a task throws is
 * printed to stderr.
 */
#include "runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace tolvane {

std::string describe_task_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("task panicked: ") + e.what();
  } catch (...) {
    return "task panicked";
  }
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : options_(options) {
  unsigned n = options_.workers;
  // hardware_concurrency may return 0; 2 processors give 4 workers, 16 give 16.
  if (n == 0) n = std::max(4u, std::thread::hardware_concurrency());
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { worker_loop(); });
  timer_thread_ = std::thread([this] { timer_loop(); });
}

// The timer thread is joined first, so it cannot spawn into a pool whose workers have gone. Timers
// still waiting are dropped, while queued tasks are run before the workers exit.
Runtime::~Runtime() {
  {
    std::lock_guard lock(timer_mutex_);
    timer_stopping_ = true;
  }
  timer_cv_.notify_all();
  timer_thread_.join();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : workers_) t.join();
  {
    std::unique_lock lock(blocking_mutex_);
    blocking_stopping_ = true;
    blocking_cv_.notify_all();
    // Detached threads cannot be joined, so their count reaching zero takes the place of a join.
    blocking_done_cv_.wait(lock, [&] { return blocking_threads_ == 0; });
  }
}

void Runtime::run_guarded(Task& task) {
  try {
    task();
  } catch (...) {
    std::fprintf(stderr, "[runtime] %s\n", describe_task_failure(std::current_exception()).c_str());
  }
}

void Runtime::spawn(Task task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  work_cv_.notify_one();
}

void Runtime::worker_loop() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    run_guarded(task);
  }
}

void Runtime::spawn_after(std::chrono::steady_clock::duration delay, Task task) {
  {
    std::lock_guard lock(timer_mutex_);
    timers_.push(Timer{std::chrono::steady_clock::now() + delay, timer_seq_++,
                       std::make_shared<Task>(std::move(task))});
  }
  timer_cv_.notify_one();
}

void Runtime::timer_loop() {
  std::unique_lock lock(timer_mutex_);
  for (;;) {
    if (timer_stopping_) return;
    if (timers_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    auto due = timers_.top().due;
    if (std::chrono::steady_clock::now() < due) {
      // A new timer wakes this wait too, and the loop then reads the top again in case it is due
      // earlier.
      timer_cv_.wait_until(lock, due);
      continue;
    }
    // top() gives const access only, so the task is moved out through its shared pointer.
    auto task = timers_.top().task;
    timers_.pop();
    lock.unlock();
    spawn(std::move(*task));
    lock.lock();
  }
}

void Runtime::submit_blocking(Task task) {
  std::lock_guard lock(blocking_mutex_);
  blocking_queue_.push_back(std::move(task));
  if (blocking_idle_ > 0 || blocking_threads_ >= options_.max_blocking) {
    blocking_cv_.notify_one();
    return;
  }
  // Counted before the thread starts, so the limit and the destructor already include it.
  ++blocking_threads_;
  std::thread([this] { blocking_loop(); }).detach();
}

void Runtime::blocking_loop() {
  std::unique_lock lock(blocking_mutex_);
  for (;;) {
    if (blocking_queue_.empty()) {
      if (blocking_stopping_) break;
      ++blocking_idle_;
      bool woke = blocking_cv_.wait_for(lock, options_.blocking_keep_alive, [&] {
        return blocking_stopping_ || !blocking_queue_.empty();
      });
      --blocking_idle_;
      if (!woke) break;  // idle for the keep-alive time: let the thread go
      continue;
    }
    Task task = std::move(blocking_queue_.front());
    blocking_queue_.pop_front();
    lock.unlock();
    run_guarded(task);
    lock.lock();
  }
  --blocking_threads_;
  // Notified under the lock, so the destructor cannot destroy the condition variable during the
  // call.
  blocking_done_cv_.notify_all();
}

}  // namespace tolvane
