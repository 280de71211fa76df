// The run time: tasks on workers, jobs on the blocking pool, timers and
// bounded channels. Tests wait for events (channels with a generous timeout),
// never for fixed times.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/runtime.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using tolvane::Channel;
using tolvane::Runtime;
namespace test = tolvane::test;

constexpr auto kPatience = 10s;

TEST(Runtime, TasksRunConcurrentlyOnWorkers) {
  Runtime rt(Runtime::Options{4});
  // Four tasks that each wait for all four to have started: they can only
  // finish if they run at the same time.
  std::atomic<int> started{0};
  Channel<std::thread::id> done(4);
  for (int i = 0; i < 4; ++i) {
    rt.spawn([&] {
      ++started;
      auto deadline = std::chrono::steady_clock::now() + kPatience;
      while (started.load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      done.send(std::this_thread::get_id());
    });
  }
  std::set<std::thread::id> threads;
  for (int i = 0; i < 4; ++i) {
    auto id = done.recv_for(kPatience);
    ASSERT_TRUE(id.has_value());
    threads.insert(*id);
  }
  EXPECT_EQ(threads.size(), 4u);
}

TEST(Runtime, MoveOnlyTasks) {
  Runtime rt;
  Channel<int> out(1);
  auto value = std::make_unique<int>(42);
  rt.spawn([v = std::move(value), &out] { out.send(*v); });
  EXPECT_EQ(out.recv_for(kPatience), 42);
}

TEST(Runtime, BlockingJobsGiveTheirResultOrTheirFailure) {
  Runtime rt;
  auto sum = rt.spawn_blocking([] { return 2 + 3; });
  auto nothing = rt.spawn_blocking([] {});
  auto broken = rt.spawn_blocking([]() -> int { throw std::runtime_error("model file is damaged"); });
  auto r = sum.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 5);
  EXPECT_TRUE(nothing.join().ok());
  auto b = broken.join();
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "task panicked: model file is damaged");
}

TEST(Runtime, ManyBlockingJobsAllFinish) {
  Runtime rt(Runtime::Options{2, 3});
  std::vector<tolvane::JoinHandle<int>> jobs;
  for (int i = 0; i < 50; ++i) jobs.push_back(rt.spawn_blocking([i] { return i * i; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(*jobs[i].join(), i * i);
}

// Jobs that can each finish only once all of them have started: a pool that
// hands a burst to fewer threads than jobs fails them. The shared deadline
// keeps a failure to one patience in all.
class AllAtOnce {
 public:
  explicit AllAtOnce(int n) : n_(n), deadline_(std::chrono::steady_clock::now() + kPatience) {}
  // True when every job had started before the deadline.
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_until(lock, deadline_, [&] { return arrived_ >= n_; });
  }

 private:
  const int n_;
  const std::chrono::steady_clock::time_point deadline_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

bool run_all_at_once(Runtime& rt, int n) {
  AllAtOnce gate(n);
  std::vector<tolvane::JoinHandle<bool>> jobs;
  for (int i = 0; i < n; ++i) jobs.push_back(rt.spawn_blocking([&gate] { return gate.arrive_and_wait(); }));
  bool all = true;
  for (auto& job : jobs) {
    auto met = job.join();
    all = all && met.ok() && *met;
  }
  return all;
}

// A burst of jobs gets a thread each, up to the pool's bound, however many
// threads sit idle from earlier work when it comes.
TEST(Runtime, ABurstOfBlockingJobsRunsAllAtOnce) {
  constexpr int kBurst = 8;
  for (int idle : {0, 1, 3}) {
    SCOPED_TRACE(idle);
    Runtime rt(Runtime::Options{2, kBurst});
    if (idle > 0) {
      ASSERT_TRUE(run_all_at_once(rt, idle));  // leaves `idle` threads waiting for work
    }
    EXPECT_TRUE(run_all_at_once(rt, kBurst));
    EXPECT_TRUE(run_all_at_once(rt, kBurst));  // and again, with all of them idle
  }
}

TEST(Runtime, TimersFireInDueOrder) {
  Runtime rt;
  Channel<int> order(3);
  auto start = std::chrono::steady_clock::now();
  rt.spawn_after(60ms, [&] { order.send(2); });
  rt.spawn_after(0ms, [&] { order.send(0); });
  rt.spawn_after(30ms, [&] { order.send(1); });
  EXPECT_EQ(order.recv_for(kPatience), 0);
  EXPECT_EQ(order.recv_for(kPatience), 1);
  EXPECT_EQ(order.recv_for(kPatience), 2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
}

TEST(Runtime, ATaskThatThrowsDoesNotTakeItsWorkerDown) {
  Runtime rt(Runtime::Options{1});
  Channel<int> out(1);
  rt.spawn([] { throw std::runtime_error("boom"); });
  rt.spawn([&] { out.send(1); });
  EXPECT_EQ(out.recv_for(kPatience), 1);
}

// A task that holds the last reference to its own run time and finishes
// last: the tear-down then starts on one of the run time's own threads. It
// may not join that thread, and the work queued before it still runs.
TEST(RuntimeTearDown, TheLastReferenceEndsOnOneOfItsOwnThreads) {
  enum class Where { Worker, BlockingPool, Timer };
  for (Where where : {Where::Worker, Where::BlockingPool, Where::Timer}) {
    SCOPED_TRACE(static_cast<int>(where));
    const int before = test::settled_thread_count();
    Channel<int> ran(8);
    {
      auto owned = std::make_shared<Runtime>(Runtime::Options{2, 2});
      Runtime& rt = *owned;
      Channel<int> gate(1);
      // One worker waits at the gate, so that work is still queued when the
      // last reference goes.
      rt.spawn([&] {
        gate.recv_for(kPatience);
        ran.send(1);
      });
      auto last = [&rt, &ran, &gate, keep = std::move(owned)] {
        EXPECT_TRUE(rt.on_own_thread());
        rt.spawn([&ran] { ran.send(2); });
        gate.send(0);
        ran.send(3);
      };  // `keep` goes with the task, after it ran, on the thread that ran it
      switch (where) {
        case Where::Worker: rt.spawn(std::move(last)); break;
        case Where::BlockingPool: (void)rt.spawn_blocking(std::move(last)); break;
        case Where::Timer: rt.spawn_after(5ms, std::move(last)); break;
      }
      std::set<int> seen;
      for (int i = 0; i < 3; ++i) {
        auto v = ran.recv_for(kPatience);
        ASSERT_TRUE(v.has_value());
        seen.insert(*v);
      }
      EXPECT_EQ(seen, (std::set<int>{1, 2, 3}));
      // The gate and the channel outlive the run time's threads: wait for them.
      EXPECT_TRUE(test::threads_back_to(before));
    }
  }
}

// Torn down by its owner: what is queued or running finishes, timers not yet
// due never run, and nothing spawned by a finishing task is left behind.
TEST(RuntimeTearDown, TheOwnerWaitsForQueuedWorkAndDropsLateTimers) {
  const int before = test::settled_thread_count();
  std::atomic<int> finished{0};
  std::atomic<bool> late_timer_ran{false};
  {
    Runtime rt(Runtime::Options{1, 1});
    for (int i = 0; i < 20; ++i) {
      rt.spawn([&] {
        std::this_thread::sleep_for(1ms);
        ++finished;
      });
    }
    auto job = rt.spawn_blocking([&] {
      std::this_thread::sleep_for(20ms);
      ++finished;
    });
    rt.spawn_after(1h, [&] { late_timer_ran = true; });
  }
  EXPECT_EQ(finished.load(), 21);
  EXPECT_FALSE(late_timer_ran.load());
  EXPECT_TRUE(test::threads_back_to(before));
}

TEST(Channel, BoundedSendWaitsForRoom) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.try_send(1), Channel<int>::TrySend::Sent);
  EXPECT_EQ(ch.try_send(2), Channel<int>::TrySend::Sent);
  EXPECT_EQ(ch.try_send(3), Channel<int>::TrySend::Full);
  std::atomic<bool> sent{false};
  std::thread producer([&] {
    ch.send(3);
    sent = true;
  });
  EXPECT_EQ(ch.recv(), 1);
  producer.join();  // room was made, so the blocked send went through
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), 3);
  EXPECT_EQ(ch.recv_for(1ms), std::nullopt);
}

TEST(Channel, CloseWakesBothSidesAndDrains) {
  Channel<int> ch(1);
  ch.send(7);
  std::thread blocked_sender([&] { EXPECT_FALSE(ch.send(8)); });
  ch.close();
  blocked_sender.join();
  EXPECT_EQ(ch.try_send(9), Channel<int>::TrySend::Closed);
  EXPECT_EQ(ch.recv(), 7);
  EXPECT_EQ(ch.recv(), std::nullopt);
}

}  // namespace
