// The native half of a command's round trip: a page message routed through
// the bridge to the dispatcher, run (as a task where the command is one) and
// answered. 1,000 calls are sent at once and timed until the last answer,
// as the page does at start-up; the window's own figure, page included, is
// bench/window_bench.mjs.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "shell/app_config.hpp"
#include "shell/bridge.hpp"
#include "database/database.hpp"
#include "lib/dispatcher.hpp"
#include "share/share.hpp"

namespace {

using namespace tolvane;

void ThousandConcurrentCalls(benchmark::State& state, const char* command) {
  auto app = AppHandle::create({"Tolvane", "0.1.0", "io.tolvane"}, {"io.tolvane"});
  app.manage(std::make_shared<DbState>());  // closed: task commands answer at once
  app.manage(std::make_shared<SharedLink>());
  AppConfig config;
  config.window.label = "main";
  auto keys = bridge::make_keys();
  std::string message = nlohmann::json{{"token", keys.token}, {"cmd", command}, {"args", nlohmann::json::object()}}.dump();
  bridge::Origin origin{"tolvane://localhost/index.html", "main"};

  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    int left = 1000;
    for (int i = 0; i < 1000; ++i) {
      auto responder = std::make_shared<Responder>([&](bool, std::string) {
        std::lock_guard lock(m);
        if (--left == 0) cv.notify_one();
      });
      bridge::route_message(app, config, keys, message, origin, std::move(responder), handle_invoke);
    }
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return left == 0; });
  }
}

BENCHMARK_CAPTURE(ThousandConcurrentCalls, main_thread_command, "take_shared_link")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ThousandConcurrentCalls, task_command, "get_algo")->Unit(benchmark::kMillisecond);

}  // namespace
