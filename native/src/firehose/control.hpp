#pragma once
// What turns the listener on and off and what it captures: the running flag,
// the settings record and the flag by which a stop makes the listener forget
// its resume position. The page drives them through three commands.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace tolvane::firehose {

struct FirehoseConfig {
  std::optional<std::string> firehose_url;  // none: the default endpoint; "" is a URL too
  bool capture_all = false;
  bool capture_subscribed = true;
  bool capture_rated = true;
  bool capture_watchlist = true;

  bool operator==(const FirehoseConfig&) const = default;
};

// "FirehoseConfig { firehose_url: None, capture_all: false, ... }".
std::string debug_form(const FirehoseConfig& config);

// Reads the page's `config` argument: an object by key (absent keys: no URL,
// capture_all true, the other flags false) or an array of the five values in
// order; the JSON reader's error texts otherwise.
Result<FirehoseConfig> read_firehose_config(const nlohmann::json& value);

// The settings behind a mutex that is held only to copy or replace them,
// with a count of the user's starts and changes: a listener that pauses
// after a failure tries again at once when it moves.
class SharedConfig {
 public:
  SharedConfig() = default;
  explicit SharedConfig(FirehoseConfig value) : value_(std::move(value)) {}
  FirehoseConfig copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void replace(FirehoseConfig value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    ++changes_;
  }
  // A start that keeps the settings.
  void restart() {
    std::lock_guard lock(mutex_);
    ++changes_;
  }
  std::uint64_t changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }

 private:
  mutable std::mutex mutex_;
  FirehoseConfig value_;
  std::uint64_t changes_ = 0;
};

// Registered once at start-up; the listener task keeps its own copies of the
// three handles. The reset flag is set by a stop and taken (swapped back)
// by the listener, so one stop deletes the cursor file exactly once.
struct FirehoseState {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SharedConfig> firehose_config = std::make_shared<SharedConfig>();
  std::shared_ptr<std::atomic<bool>> reset_cursor = std::make_shared<std::atomic<bool>>(false);
};

// The commands' bodies.
void start_firehose(FirehoseState& state, std::optional<FirehoseConfig> config);
void stop_firehose(FirehoseState& state);
bool firehose_status(const FirehoseState& state);

}  // namespace tolvane::firehose
