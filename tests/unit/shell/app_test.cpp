// The application handle's lifetime: whoever drops the last handle, and on
// whatever thread, the core and its run time go without a thread joining
// itself and without leaving a thread behind.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "shell/app.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tolvane;

// A state object that tells when, and on which thread, it goes.
struct Witness {
  explicit Witness(Channel<std::thread::id>* g) : gone(g) {}
  Witness(const Witness&) = delete;
  Channel<std::thread::id>* gone;
  ~Witness() { gone->send(std::this_thread::get_id()); }
};

TEST(AppHandle, ATaskHoldingTheLastHandleFinishesLast) {
  const int before = test::settled_thread_count();
  Channel<std::thread::id> gone(1);
  Channel<int> release(1);
  std::thread::id task_thread;
  {
    auto app = AppHandle::create({"Tolvane", "0.1.0", "io.tolvane"}, {"io.tolvane"}, {2});
    app.manage(std::make_shared<Witness>(&gone));
    Channel<std::thread::id> started(1);
    app.runtime().spawn([app, &started, &release] {
      started.send(std::this_thread::get_id());
      release.recv_for(10s);
    });
    auto id = started.recv_for(10s);
    ASSERT_TRUE(id.has_value());
    task_thread = *id;
  }  // the test's handle goes first
  release.send(0);
  auto where = gone.recv_for(10s);
  ASSERT_TRUE(where.has_value());
  EXPECT_EQ(*where, task_thread);  // the core went with the task, on its worker
  EXPECT_TRUE(test::threads_back_to(before));
}

}  // namespace
