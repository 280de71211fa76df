#pragma once
// The listener task: follows a Jetstream WebSocket for the whole run while
// the running flag is set, keeps its resume position in a small cursor
// file, reports how far the feed is behind to the page, hands each post to
// the capture rules, and reconnects with an exponential back-off.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "firehose/control.hpp"
#include "firehose/rules.hpp"
#include "firehose/writer.hpp"
#include "platform/websocket.hpp"
#include "shell/app.hpp"

namespace tolvane::firehose {

inline constexpr std::string_view kDefaultFirehoseUrl =
    "wss://jetstream2.us-east.bsky.network/subscribe?wantedCollections=app.bsky.feed.post";

// A restart resumes this far before the saved position.
inline constexpr std::int64_t kResumeOverlapUs = 5'000'000;
// Behind by this much or more counts as catching up.
inline constexpr std::int64_t kCatchingUpUs = 61'000'000;

// The listener's intervals; tests run them scaled down.
struct ListenerTiming {
  std::chrono::milliseconds idle_poll{500};
  std::chrono::milliseconds silence{30'000};
  std::chrono::milliseconds cursor_save_every{5'000};
  std::chrono::milliseconds lag_check_every{3'000};
  std::chrono::milliseconds backoff_first{1'000};
  std::chrono::milliseconds backoff_max{60'000};
  std::chrono::milliseconds cache_max_age{30'000};
};

// Where the listener reads the time: the system clock places the feed (the
// lag, the "s back" figure, the capture time of an untimed post), the
// monotonic clock measures its intervals, silences and pauses. Tests put in
// a clock that they move themselves.
class ListenerClock {
 public:
  virtual ~ListenerClock() = default;
  virtual std::int64_t system_us() const { return now_us(); }
  virtual std::chrono::steady_clock::time_point steady() const { return std::chrono::steady_clock::now(); }
};

// The meaning match of the semantic state the shell holds, if any; looked
// up once per connection.
using MeaningLookup = std::function<std::optional<MeaningCheck>(const AppHandle&)>;
std::optional<MeaningCheck> meaning_check_of(const AppHandle& app);

struct ListenerOptions {
  ListenerTiming timing;
  WriterOptions writer;
  websocket::ConnectOptions connect;
  MeaningLookup meaning = meaning_check_of;
  std::shared_ptr<const ListenerClock> clock = std::make_shared<ListenerClock>();
  // When set, the task ends once it sees it true; otherwise it ends only
  // when the run time is torn down (never in the program's own run).
  std::shared_ptr<std::atomic<bool>> quit;
};

// The task body. Creates the capture queue and starts the writer, then
// loops for ever (or until `options.quit`).
void start_listener(const AppHandle& app, std::shared_ptr<std::atomic<bool>> running,
                    std::shared_ptr<SharedConfig> config, std::shared_ptr<std::atomic<bool>> reset_cursor,
                    ListenerOptions options = {});

// The cursor file: the decimal text of one signed 64-bit time_us.
std::optional<std::int64_t> load_cursor(const std::filesystem::path& path);
void save_cursor(const std::filesystem::path& path, std::int64_t value);

// Where to resume for a saved cursor: five seconds earlier; none when that
// does not fit.
std::optional<std::int64_t> resume_position(std::optional<std::int64_t> cursor);

// The URL with its "cursor" query pairs replaced by one for `cursor` (or
// removed); a text that is not a URL comes back unchanged.
std::string url_with_cursor(std::string_view url, std::optional<std::int64_t> cursor);

// "1s", "60s", "500ms", "1.5s".
std::string format_duration(std::chrono::milliseconds d);

std::chrono::milliseconds next_backoff(std::chrono::milliseconds current, std::chrono::milliseconds max);

struct LagReport {
  std::int64_t seconds = 0;
  bool catching_up = false;
  bool operator==(const LagReport&) const = default;
};

// One lag check for a message stamped `time_us`: the report to send, if
// any, and the new catching-up state. None when the lag does not fit in
// 64 bits (nothing is reported and the state stays).
struct LagCheck {
  std::optional<LagReport> report;
  bool catching_up = false;
};
std::optional<LagCheck> check_lag(std::int64_t now, std::int64_t time_us, bool catching_up);

}  // namespace tolvane::firehose
