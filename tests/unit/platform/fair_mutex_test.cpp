// The fair mutex hands over in the order of asking: a holder that asks
// again goes behind everyone already waiting.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fair_mutex.hpp"
#include "test_support.hpp"

namespace {

using tolvane::FairMutex;

TEST(FairMutex, WhoeverAskedFirstGoesNext) {
  FairMutex mutex;
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](const std::string& who) {
    std::lock_guard lock(order_mutex);
    order.push_back(who);
  };

  mutex.lock();
  std::thread first([&] {
    std::lock_guard lock(mutex);
    note("first");
  });
  ASSERT_TRUE(tolvane::test::wait_until([&] { return mutex.waiting() == 1; }));
  std::thread second([&] {
    std::lock_guard lock(mutex);
    note("second");
  });
  ASSERT_TRUE(tolvane::test::wait_until([&] { return mutex.waiting() == 2; }));
  // The holder lets go and asks again at once, as a writer between two
  // parts of its work does: both waiting threads go before it.
  mutex.unlock();
  mutex.lock();
  note("holder again");
  EXPECT_EQ(mutex.waiting(), 0u);
  mutex.unlock();
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "holder again"}));
}

}  // namespace
