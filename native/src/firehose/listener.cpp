#include "firehose/listener.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

#include "firehose/jetstream.hpp"
#include "platform/url.hpp"
#include "semantic/state.hpp"

namespace tolvane::firehose {
namespace {

using std::chrono::milliseconds;

enum class End { Lost, UrlChanged, Stopped, Quit };

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign, in range; nothing else.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    if (magnitude > kMax + 1) return std::nullopt;
  }
  if (!negative && magnitude > kMax) return std::nullopt;
  if (negative) {
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  return static_cast<std::int64_t>(magnitude);
}

void out_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void err_line(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

void emit_lag(const AppHandle& app, const LagReport& report) {
  (void)app.emit("firehose-lag", Json{{"seconds", report.seconds}, {"catching_up", report.catching_up}});
}

// Everything one listener task owns across connections.
struct Listener {
  AppHandle app;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<SharedConfig> config;
  std::shared_ptr<std::atomic<bool>> reset_cursor;
  ListenerOptions options;
  std::optional<std::filesystem::path> cursor_path;
  Caches caches;
  CaptureSender sender;
  milliseconds backoff;
  // Captures read and not yet stored: the saved cursor waits for them.
  UnstoredCaptures unstored;
  // The furthest feed position any connection has read, and whether the
  // last connection was lost: a connection lost again before it got any
  // further fails where the last one did (a message the client cannot take
  // just after the cursor, say), and backs off as a failed connection does
  // instead of starting again from the shortest pause.
  std::optional<std::int64_t> furthest;
  bool last_lost = false;
  // The settings' count of starts and changes when the loop last looked.
  std::uint64_t seen_changes = 0;

  const ListenerClock& clock() const { return *options.clock; }

  // The program's own listener ends only with a tear-down of the run time.
  bool quitting() const { return (options.quit && options.quit->load()) || app.runtime().stopping(); }

  // Sleeps in short slices so that neither a quitting owner nor the user,
  // when `ends_early` turns true, is kept waiting.
  void pause(milliseconds d, const std::function<bool()>& ends_early) const {
    const auto until = clock().steady() + d;
    while (!quitting() && !ends_early()) {
      auto left = until - clock().steady();
      if (left <= left.zero()) return;
      std::this_thread::sleep_for(std::min<decltype(left)>(left, milliseconds(50)));
    }
  }

  // A stop, a start or new settings end the pause at once.
  void pause_and_back_off() {
    const std::uint64_t changes = seen_changes;
    pause(backoff, [&] { return !running->load() || reset_cursor->load() || config->changes() != changes; });
    backoff = next_backoff(backoff, options.timing.backoff_max);
  }

  // After a stop, a start or new settings nothing that failed before counts:
  // the next failure pauses for the first step.
  void start_afresh() {
    backoff = options.timing.backoff_first;
    furthest.reset();
    last_lost = false;
  }

  std::string url_of(const FirehoseConfig& c) const {
    return c.firehose_url ? *c.firehose_url : std::string(kDefaultFirehoseUrl);
  }

  void run() {
    while (!quitting()) {
      if (reset_cursor->exchange(false) && cursor_path) {
        std::error_code ignored;
        std::filesystem::remove(*cursor_path, ignored);
      }
      if (const std::uint64_t changes = config->changes(); changes != seen_changes) {
        seen_changes = changes;
        start_afresh();
      }
      if (!running->load()) {
        start_afresh();
        pause(options.timing.idle_poll, [&] { return running->load(); });
        continue;
      }
      const std::string base_url = url_of(config->copy());
      std::optional<std::int64_t> resume;
      if (cursor_path) resume = resume_position(load_cursor(*cursor_path));
      const std::string connection_url = url_with_cursor(base_url, resume);
      if (resume) {
        // Exact in 128 bits; the quotient always fits.
        auto back = static_cast<std::int64_t>((static_cast<__int128>(clock().system_us()) - *resume) / 1'000'000);
        out_line("[firehose] connecting, resuming " + std::to_string(back) + " s back\n");
      } else {
        out_line("[firehose] connecting (live)\n");
      }

      auto connection = websocket::Connection::open(connection_url, options.connect);
      if (!connection) {
        err_line("[firehose] connect failed: " + connection.error() + "; retrying in " + format_duration(backoff) +
                 "\n");
        pause_and_back_off();
        continue;
      }
      const milliseconds built_up = backoff;
      backoff = options.timing.backoff_first;

      std::optional<std::int64_t> last_time;
      const std::optional<std::int64_t> furthest_before = furthest;
      End end = read_events(*connection, base_url, resume.has_value(), last_time);
      if (cursor_path && last_time && !reset_cursor->load()) {
        save_cursor(*cursor_path, unstored.cursor_for(*last_time));
      }
      { auto dropped = std::move(*connection); }
      const bool got_further = furthest && (!furthest_before || *furthest > *furthest_before);
      if (end == End::Lost && last_lost && !got_further) backoff = built_up;
      last_lost = end == End::Lost;

      switch (end) {
        case End::Lost:
          err_line("[firehose] connection lost; reconnecting in " + format_duration(backoff) + "\n");
          pause_and_back_off();
          break;
        case End::UrlChanged:
          out_line("[firehose] URL changed, reconnecting\n");
          break;
        case End::Stopped:
          emit_lag(app, LagReport{0, false});
          break;
        case End::Quit:
          return;
      }
    }
  }

  // `resumed`: the connection started from a saved cursor. Without one the
  // first timed message is saved at once, so that a crash from then on
  // resumes from there instead of live, which would lose what was read.
  End read_events(websocket::Connection& connection, const std::string& base_url, bool resumed,
                  std::optional<std::int64_t>& last_time) {
    const ListenerTiming& timing = options.timing;
    std::optional<MeaningCheck> meaning = options.meaning ? options.meaning(app) : std::nullopt;
    std::optional<std::chrono::steady_clock::time_point> last_save;
    if (resumed) last_save = clock().steady();
    auto last_lag_check = clock().steady() - timing.lag_check_every;
    bool catching_up = false;

    while (true) {
      // The silence is waited for in slices, to notice a quitting owner.
      const auto silent_until = clock().steady() + timing.silence;
      websocket::ReadResult read;
      while (true) {
        if (quitting()) return End::Quit;
        auto left = std::chrono::duration_cast<milliseconds>(silent_until - clock().steady());
        read = connection.read(std::clamp(left, milliseconds(0), milliseconds(250)));
        if (read.status != websocket::ReadStatus::Timeout || clock().steady() >= silent_until) break;
      }
      switch (read.status) {
        case websocket::ReadStatus::Timeout:
          err_line("[firehose] nothing received for " + format_duration(timing.silence) + "\n");
          return End::Lost;
        case websocket::ReadStatus::Ended:
          return End::Lost;
        case websocket::ReadStatus::Error:
          err_line("[firehose] read error: " + read.error + "\n");
          return End::Lost;
        case websocket::ReadStatus::Frame:
          break;
      }
      // Any frame is a sign of life and a moment to look at the controls.
      if (!running->load() || reset_cursor->load()) return End::Stopped;
      const FirehoseConfig settings = config->copy();
      if (url_of(settings) != base_url) return End::UrlChanged;
      caches.refresh_if_stale(app, timing.cache_max_age);

      // Text that is not UTF-8 (possible only in other frames) never reads.
      auto message = read_message(read.frame.payload);
      if (!message) continue;

      if (message->time_us) {
        const std::int64_t t = *message->time_us;
        last_time = t;
        if (!furthest || t > *furthest) furthest = t;
        const auto now = clock().steady();
        if (cursor_path && (!last_save || now - *last_save >= timing.cursor_save_every)) {
          save_cursor(*cursor_path, unstored.cursor_for(t));
          last_save = now;
        }
        if (now - last_lag_check >= timing.lag_check_every) {
          if (auto lag = check_lag(clock().system_us(), t, catching_up)) {
            if (lag->report) emit_lag(app, *lag->report);
            catching_up = lag->catching_up;
          }
          last_lag_check = now;
        }
      }
      if (message->commit && message->commit->record) {
        const MeaningCheck* check = meaning ? &*meaning : nullptr;
        if (!apply_rules(*message, *message->commit->record, settings, caches, check, sender, &unstored,
                         clock().system_us())) {
          return End::Lost;
        }
      }
    }
  }
};

}  // namespace

std::optional<MeaningCheck> meaning_check_of(const AppHandle& app) {
  auto state = app.state<semantic::SemanticState>();
  if (!state) return std::nullopt;
  return MeaningCheck([app, state](const std::string& text, PendingCapture pending) {
    std::string did = pending.task.did;
    // On a match the matcher runs the delivery as a task of its own.
    Task deliver([pending = std::move(pending)]() mutable { send_capture(std::move(pending)); });
    return state->check_in_background(app.runtime(), text, semantic::PendingCapture{std::move(did), text,
                                                                                    std::move(deliver)});
  });
}

void start_listener(const AppHandle& app, std::shared_ptr<std::atomic<bool>> running,
                    std::shared_ptr<SharedConfig> config, std::shared_ptr<std::atomic<bool>> reset_cursor,
                    ListenerOptions options) {
  auto queue = std::make_shared<CaptureQueue>(kCaptureQueueCapacity);
  app.runtime().spawn([app, queue, writer = options.writer] {
    save_captures(app, queue, std::make_shared<HandleCache>(), writer);
  });
  std::optional<std::filesystem::path> cursor_path;
  if (auto dir = app.app_data_dir()) cursor_path = *dir / "firehose_cursor";
  const milliseconds first = options.timing.backoff_first;
  Listener listener{app,          std::move(running), std::move(config), std::move(reset_cursor), std::move(options),
                    cursor_path,  Caches{},           CaptureSender(queue), first,
                    UnstoredCaptures{}, std::nullopt,     false,
                    0};
  listener.run();
}

std::optional<std::int64_t> load_cursor(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return parse_i64(trim(text));
}

void save_cursor(const std::filesystem::path& path, std::int64_t value) {
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  auto tmp = path;
  tmp.replace_extension("tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << value;
    out.flush();
    if (!out) return;
  }
  std::filesystem::rename(tmp, path, ignored);
}

std::optional<std::int64_t> resume_position(std::optional<std::int64_t> cursor) {
  if (!cursor || *cursor < std::numeric_limits<std::int64_t>::min() + kResumeOverlapUs) return std::nullopt;
  return *cursor - kResumeOverlapUs;
}

std::string url_with_cursor(std::string_view text, std::optional<std::int64_t> cursor) {
  auto parsed = url::parse(text);
  if (!parsed) return std::string(text);
  url::FormPairs kept;
  for (auto& pair : parsed->query_pairs()) {
    if (pair.first != "cursor") kept.push_back(std::move(pair));
  }
  if (cursor) kept.emplace_back("cursor", std::to_string(*cursor));
  parsed->set_query_pairs(kept);
  return parsed->href();
}

std::string format_duration(milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
  while (fraction.back() == '0') fraction.pop_back();
  return std::to_string(ms / 1000) + "." + fraction + "s";
}

milliseconds next_backoff(milliseconds current, milliseconds max) { return std::min(current * 2, max); }

std::optional<LagCheck> check_lag(std::int64_t now, std::int64_t time_us, bool catching_up) {
  std::int64_t lag = 0;
  if (__builtin_sub_overflow(now, time_us, &lag)) return std::nullopt;
  const bool behind = lag >= kCatchingUpUs;
  LagCheck check;
  check.catching_up = behind;
  if (behind || catching_up) check.report = LagReport{std::max<std::int64_t>(lag / 1'000'000, 0), behind};
  return check;
}

}  // namespace tolvane::firehose
