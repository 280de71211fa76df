#include "platform/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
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

namespace {

// The run time whose thread this is (worker, blocking pool or timer), or null.
thread_local const void* current_runtime = nullptr;

void run_guarded(Task& task) {
  try {
    task();
  } catch (...) {
    std::fprintf(stderr, "[runtime] %s\n", describe_task_failure(std::current_exception()).c_str());
  }
}

}  // namespace

// Everything the threads touch. Every thread is joined by shutdown() before
// the last reference goes: workers and the timer thread there, blocking-pool
// threads that ended after an idle spell by the next submission or there.
struct Runtime::Inner {
  explicit Inner(Options o) : options(o) {}

  Options options;

  std::mutex mutex;
  std::condition_variable work_cv;
  std::deque<Task> queue;
  bool stopping = false;
  std::vector<std::thread> workers;

  std::mutex blocking_mutex;
  std::condition_variable blocking_cv;
  std::deque<Task> blocking_queue;
  unsigned blocking_threads = 0;
  unsigned blocking_idle = 0;
  bool blocking_stopping = false;
  std::condition_variable blocking_done_cv;
  std::vector<std::thread> blocking_pool;       // every thread not yet joined
  std::vector<std::thread::id> blocking_ended;  // those of them that have returned

  // Takes the threads that have ended out of the pool, to be joined outside
  // the lock (they are past it, so the joins are short).
  std::vector<std::thread> take_ended_blocking_threads() {
    std::vector<std::thread> ended;
    for (auto id : blocking_ended) {
      auto it = std::find_if(blocking_pool.begin(), blocking_pool.end(), [&](const std::thread& t) { return t.get_id() == id; });
      ended.push_back(std::move(*it));
      blocking_pool.erase(it);
    }
    blocking_ended.clear();
    return ended;
  }

  struct Timer {
    std::chrono::steady_clock::time_point due;
    std::uint64_t seq;
    std::shared_ptr<Task> task;
    bool operator>(const Timer& other) const { return due != other.due ? due > other.due : seq > other.seq; }
  };
  std::mutex timer_mutex;
  std::condition_variable timer_cv;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
  std::uint64_t timer_seq = 0;
  bool timer_stopping = false;
  std::thread timer_thread;

  void start(unsigned n) {
    workers.reserve(n);
    for (unsigned i = 0; i < n; ++i) workers.emplace_back([this] { worker_loop(); });
    timer_thread = std::thread([this] { timer_loop(); });
  }

  void spawn(Task task) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;  // dropped (after the lock, outside it)
      queue.push_back(std::move(task));
    }
    work_cv.notify_one();
  }

  void worker_loop() {
    current_runtime = this;
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex);
        work_cv.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;  // stopping, and nothing left to run
        task = std::move(queue.front());
        queue.pop_front();
      }
      run_guarded(task);
    }
  }

  void spawn_after(std::chrono::steady_clock::duration delay, Task task) {
    {
      std::lock_guard lock(timer_mutex);
      if (timer_stopping) return;
      timers.push(Timer{std::chrono::steady_clock::now() + delay, timer_seq++, std::make_shared<Task>(std::move(task))});
    }
    timer_cv.notify_one();
  }

  void timer_loop() {
    current_runtime = this;
    std::unique_lock lock(timer_mutex);
    for (;;) {
      if (timer_stopping) return;
      if (timers.empty()) {
        timer_cv.wait(lock);
        continue;
      }
      auto due = timers.top().due;
      if (std::chrono::steady_clock::now() < due) {
        timer_cv.wait_until(lock, due);
        continue;
      }
      auto task = timers.top().task;
      timers.pop();
      lock.unlock();
      spawn(std::move(*task));
      task.reset();
      lock.lock();
    }
  }

  void submit_blocking(Task task) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(blocking_mutex);
      if (blocking_stopping) return;  // dropped: its handle reports the failure
      ended = take_ended_blocking_threads();
      blocking_queue.push_back(std::move(task));
      // Each job waiting in the queue needs an idle thread of its own: an
      // idle thread counts as idle until it runs, so a burst of jobs would
      // otherwise all be handed to the same one and run one after another.
      if (blocking_queue.size() <= blocking_idle || blocking_threads >= options.max_blocking) {
        blocking_cv.notify_one();
      } else {
        ++blocking_threads;
        blocking_pool.emplace_back([this] { blocking_loop(); });
      }
    }
    for (auto& t : ended) t.join();
  }

  void blocking_loop() {
    current_runtime = this;
    std::unique_lock lock(blocking_mutex);
    for (;;) {
      if (blocking_queue.empty()) {
        if (blocking_stopping) break;
        ++blocking_idle;
        bool woke = blocking_cv.wait_for(lock, options.blocking_keep_alive,
                                         [&] { return blocking_stopping || !blocking_queue.empty(); });
        --blocking_idle;
        if (!woke) break;  // idle for the keep-alive time: let the thread go
        continue;
      }
      Task task = std::move(blocking_queue.front());
      blocking_queue.pop_front();
      lock.unlock();
      run_guarded(task);
      task = Task();  // whatever the job held goes here, not under the lock
      lock.lock();
    }
    --blocking_threads;
    blocking_ended.push_back(std::this_thread::get_id());
    blocking_done_cv.notify_all();
  }

  // Timers first (what is not due is dropped), then the workers once they
  // have run everything queued, then the blocking pool once it has. Never
  // called on one of this run time's own threads; once only.
  std::once_flag shutdown_once;
  std::atomic<bool> tearing_down{false};
  void shutdown() {
    tearing_down.store(true);
    std::call_once(shutdown_once, [this] { stop_and_join(); });
  }

  void stop_and_join() {
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> dropped;
    {
      std::lock_guard lock(timer_mutex);
      timer_stopping = true;
      dropped.swap(timers);
    }
    timer_cv.notify_all();
    timer_thread.join();
    while (!dropped.empty()) dropped.pop();
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    work_cv.notify_all();
    for (auto& t : workers) t.join();
    std::vector<std::thread> pool;
    {
      std::unique_lock lock(blocking_mutex);
      blocking_stopping = true;
      blocking_cv.notify_all();
      blocking_done_cv.wait(lock, [&] { return blocking_threads == 0; });
      pool = std::move(blocking_pool);
      blocking_ended.clear();
    }
    for (auto& t : pool) t.join();
  }
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : inner_(std::make_shared<Inner>(options)) {
  unsigned n = options.workers;
  if (n == 0) n = std::max(4u, std::thread::hardware_concurrency());
  worker_count_ = n;
  inner_->start(n);
}

Runtime::~Runtime() {
  if (on_own_thread()) {
    // A thread cannot join itself: a thread outside the pool does the same
    // tear-down once this task has returned.
    std::thread([inner = std::move(inner_)] { inner->shutdown(); }).detach();
  } else {
    inner_->shutdown();
  }
}

void Runtime::shutdown() {
  assert(!on_own_thread() && "a run time cannot wait for its own threads");
  inner_->shutdown();
}

bool Runtime::stopping() const { return inner_ && inner_->tearing_down.load(); }

bool Runtime::on_own_thread() const { return current_runtime == inner_.get(); }

void Runtime::spawn(Task task) { inner_->spawn(std::move(task)); }

void Runtime::spawn_after(std::chrono::steady_clock::duration delay, Task task) {
  inner_->spawn_after(delay, std::move(task));
}

void Runtime::submit_blocking(Task task) { inner_->submit_blocking(std::move(task)); }

}  // namespace tolvane
