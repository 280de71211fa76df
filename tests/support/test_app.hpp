#pragma once
// An application handle owned by a test. Before it goes, its run time is shut
// down: every task has finished and released the handles it held, so the
// core goes here, on the test's own thread, and no test depends on the order
// in which worker threads happen to end.

#include <utility>

#include "shell/app.hpp"

namespace tolvane::test {

class TestApp : public AppHandle {
 public:
  explicit TestApp(AppHandle app) : AppHandle(std::move(app)) {}
  ~TestApp() { runtime().shutdown(); }
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;
};

}  // namespace tolvane::test
