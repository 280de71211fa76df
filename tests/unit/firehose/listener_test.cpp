// The listener task against a local Jetstream stand-in, a stand-in AppView
// and the real store, with its intervals scaled down; and the pure pieces
// it is built from (cursor file, cursor URL, back-off, lag).

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "database/database.hpp"
#include "firehose/listener.hpp"
#include "jetstream_stand_in.hpp"
#include "local_http_server.hpp"
#include "sanitizer_build.hpp"
#include "test_app.hpp"
#include "test_support.hpp"

namespace {

using namespace tolvane;
using namespace tolvane::firehose;
using namespace std::chrono_literals;
using test::JetstreamStandIn;
using Mode = JetstreamStandIn::Mode;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// --- the pure pieces ---------------------------------------------------------

TEST(CursorFile, LoadAndSave) {
  test::TempDir tmp;
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  const std::vector<Case> cases = {
      {" 7000000\n", 7000000}, {"+5", 5}, {"-5", -5}, {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin}, {"9223372036854775808", std::nullopt}, {"", std::nullopt},
      {"abc", std::nullopt}, {"1 2", std::nullopt}, {"+", std::nullopt}, {"1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(tmp.file("c")) << c.text;
    EXPECT_EQ(load_cursor(tmp.file("c")), c.value) << "\"" << c.text << "\"";
  }
  EXPECT_EQ(load_cursor(tmp.file("missing")), std::nullopt);

  const auto path = tmp.path() / "deeper" / "firehose_cursor";
  save_cursor(path, -42);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "-42");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "deeper" / "firehose_cursor.tmp"));
  // A directory in the way: the write fails and nothing changes.
  save_cursor(tmp.path(), 7);
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path()));
}

TEST(CursorFile, ResumePositionNeverOverflows) {
  EXPECT_EQ(resume_position(7'000'000), 2'000'000);
  EXPECT_EQ(resume_position(std::nullopt), std::nullopt);
  EXPECT_EQ(resume_position(kMin + 5'000'000), kMin);
  EXPECT_EQ(resume_position(kMin + 4'999'999), std::nullopt);
  EXPECT_EQ(resume_position(kMin), std::nullopt);
}

TEST(UrlWithCursor, ReplacesOrRemovesTheCursorPair) {
  const std::string def(kDefaultFirehoseUrl);
  EXPECT_EQ(url_with_cursor(def, 42), def + "&cursor=42");
  EXPECT_EQ(url_with_cursor("wss://h/s?cursor=1&x=2", 42), "wss://h/s?x=2&cursor=42");
  EXPECT_EQ(url_with_cursor("wss://h/s?cursor=1", std::nullopt), "wss://h/s");
  EXPECT_EQ(url_with_cursor("wss://h/s?", std::nullopt), "wss://h/s");
  EXPECT_EQ(url_with_cursor("ws://h/s?a=b+c&cursor=9&cursor=8", -3), "ws://h/s?a=b+c&cursor=-3");
  EXPECT_EQ(url_with_cursor("not a url", 42), "not a url");
  EXPECT_EQ(url_with_cursor("", 42), "");
}

TEST(BackOff, DoublesUpToTheCapAndPrintsAsADuration) {
  std::vector<std::string> seen;
  std::chrono::milliseconds b = ListenerTiming{}.backoff_first;
  for (int i = 0; i < 8; ++i) {
    seen.push_back(format_duration(b));
    b = next_backoff(b, ListenerTiming{}.backoff_max);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "32s", "60s", "60s"}));
  EXPECT_EQ(format_duration(30s), "30s");
  EXPECT_EQ(format_duration(20ms), "20ms");
  EXPECT_EQ(format_duration(1500ms), "1.5s");
  EXPECT_EQ(format_duration(1250ms), "1.25s");
}

TEST(LagCheck, ReportsWhileCatchingUpAndOnceAfter) {
  const std::int64_t now = 1'800'000'000'000'000;
  struct Case {
    std::int64_t time_us;
    bool catching_up;
    std::optional<LagReport> report;
    bool after;
  };
  const std::vector<Case> cases = {
      {now - 90'000'000, false, LagReport{90, true}, true},
      {now - 61'000'000, false, LagReport{61, true}, true},
      {now - 60'999'999, false, std::nullopt, false},
      {now - 10'000'000, true, LagReport{10, false}, false},
      {now - 10'000'000, false, std::nullopt, false},
      {now + 5'000'000, true, LagReport{0, false}, false},  // in the future
      {now + 5'000'000, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto lag = check_lag(now, c.time_us, c.catching_up);
    ASSERT_TRUE(lag);
    EXPECT_EQ(lag->report, c.report) << c.time_us;
    EXPECT_EQ(lag->catching_up, c.after) << c.time_us;
  }
  // A lag that does not fit in 64 bits is not reported.
  EXPECT_FALSE(check_lag(now, kMin, true));
  EXPECT_FALSE(check_lag(-now, kMax, false));
  EXPECT_TRUE(check_lag(0, kMin + 1, false));
}

TEST(UnstoredCaptures, TheCursorWaitsForTheOldestCaptureNotYetStored) {
  UnstoredCaptures unstored;
  EXPECT_EQ(unstored.cursor_for(50), 50);
  auto later = unstored.hold(20);
  auto older = unstored.hold(10);
  auto same = unstored.hold(10);
  std::optional<UnstoredCaptures::Hold> copy = older;  // copies share one hold
  EXPECT_EQ(unstored.cursor_for(50), 10);
  EXPECT_EQ(unstored.cursor_for(5), 5);  // never later than what was read
  older = {};
  same = {};
  EXPECT_EQ(unstored.cursor_for(50), 10);  // the copy still holds it
  copy.reset();
  EXPECT_EQ(unstored.cursor_for(50), 20);
  later = {};
  EXPECT_EQ(unstored.oldest(), std::nullopt);
}

// --- the task ----------------------------------------------------------------

std::string post_json(const std::string& did, std::int64_t time_us, const std::string& link,
                      const std::string& text = "a post", const std::string& padding = "") {
  return R"({"did":")" + did + R"(","time_us":)" + std::to_string(time_us) +
         R"(,"kind":"commit","commit":{"operation":"create","record":{"$type":"app.bsky.feed.post","text":")" + text +
         R"(","pad":")" + padding + R"(","embed":{"$type":"app.bsky.embed.external","external":{"uri":")" + link +
         R"("}}}}})";
}

// Output of the task while a test looks: taken at most once, and given
// back in any case, so a failed assertion does not leave it captured.
class Captured {
 public:
  explicit Captured(bool err) : err_(err) {
    if (err_) {
      testing::internal::CaptureStderr();
    } else {
      testing::internal::CaptureStdout();
    }
  }
  ~Captured() { (void)take(); }
  std::string take() {
    if (taken_) return text_;
    taken_ = true;
    text_ = err_ ? testing::internal::GetCapturedStderr() : testing::internal::GetCapturedStdout();
    return text_;
  }

 private:
  bool err_;
  bool taken_ = false;
  std::string text_;
};

// Sanitizer builds run many times slower: waits stretch with them.
constexpr int kSlowdown = tolvane::test::kSanitizerBuild ? 8 : 1;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
  return test::wait_until(condition, limit * kSlowdown);
}

// A clock the test moves itself. The system time stands where the test put
// it; the monotonic clock runs with the real one, or only when moved.
class TestClock : public ListenerClock {
 public:
  TestClock(std::int64_t system_us, bool manual_steady) : system_(system_us), manual_(manual_steady) {}
  std::int64_t system_us() const override { return system_.load(); }
  std::chrono::steady_clock::time_point steady() const override {
    return (manual_ ? base_ : std::chrono::steady_clock::now()) + std::chrono::nanoseconds(offset_.load());
  }
  void advance(std::chrono::milliseconds d) {
    system_ += std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }

 private:
  std::atomic<std::int64_t> system_;
  const bool manual_;
  const std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
};

constexpr std::int64_t kTestNow = 1'800'000'000'000'000;

// The data directory lives in the test's own folder, through the
// environment, set before the application exists.
struct DataHome {
  explicit DataHome(const test::TempDir& tmp) { setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1); }
};

class ListenerTest : public testing::Test {
 protected:
  ListenerTest()
      : appview_([this](const test::HttpRequest&) {
          std::unique_lock lock(appview_mutex_);
          appview_cv_.wait(lock, [&] { return !appview_held_; });
          return test::HttpReply::json(200, R"({"handle":"someone.example"})");
        }) {
    // No silence ends a connection unless a test is about silence: on a
    // busy machine a short one would, between any two frames.
    options_.timing = ListenerTiming{20ms * kSlowdown, 600s, 100ms * kSlowdown, 300ms * kSlowdown,
                                     20ms * kSlowdown,  80ms * kSlowdown,  30s};
    options_.writer.appview_url = appview_.url();
    options_.meaning = nullptr;
  }

  void SetUp() override {
    auto opened = database::open_db(tmp_.file("tolvane.db"));
    ASSERT_TRUE(opened.ok()) << opened.error();
    app_.manage(std::make_shared<DbState>(std::move(*opened)));
    app_.listen("firehose-lag", [this](const Json& payload) {
      std::lock_guard lock(events_mutex_);
      lag_events_.push_back(payload.dump());
    });
  }

  void TearDown() override {
    quit_->store(true);
    release_appview();
    app_.runtime().shutdown();  // the listener and its writer end here
    stand_in_.stop();
  }

  void start(FirehoseConfig config) {
    config.firehose_url = config.firehose_url.value_or(stand_in_.url());
    state_.firehose_config->replace(config);
    state_.running->store(true);
    spawn();
  }
  void spawn() {
    options_.quit = quit_;
    ended_ = std::make_shared<std::atomic<bool>>(false);
    app_.runtime().spawn([app = AppHandle(app_), s = state_, o = options_, ended = ended_] {
      start_listener(app, s.running, s.firehose_config, s.reset_cursor, o);
      ended->store(true);
    });
  }
  // Ends the running task (as the program's end would) and waits for it.
  void end_task() {
    quit_->store(true);
    ASSERT_TRUE(wait_until([&] { return ended_->load(); }));
    quit_ = std::make_shared<std::atomic<bool>>(false);
  }

  std::int64_t ratings() {
    std::int64_t n = -1;
    app_.state<DbState>()->with_conn([&](GraphConnection& c) {
      auto rows = database::run(c, "MATCH (r:RATING) RETURN count(r)");
      if (rows && !rows->empty()) n = cell::integer(rows->front().front());
      return true;
    });
    return n;
  }
  std::vector<std::string> lag_events() {
    std::lock_guard lock(events_mutex_);
    return lag_events_;
  }
  std::filesystem::path cursor_file() const { return tmp_.path() / "data" / "io.tolvane" / "firehose_cursor"; }
  void hold_appview() {
    std::lock_guard lock(appview_mutex_);
    appview_held_ = true;
  }
  void release_appview() {
    std::lock_guard lock(appview_mutex_);
    appview_held_ = false;
    appview_cv_.notify_all();
  }

  test::TempDir tmp_;
  DataHome home_{tmp_};
  std::mutex appview_mutex_;
  std::condition_variable appview_cv_;
  bool appview_held_ = false;
  test::LocalHttpServer appview_;
  JetstreamStandIn stand_in_;
  ListenerOptions options_;
  FirehoseState state_;
  std::shared_ptr<std::atomic<bool>> quit_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ended_;
  std::mutex events_mutex_;
  std::vector<std::string> lag_events_;
  test::TestApp app_{AppHandle::create({"Tolvane", "0.1.0", "io.tolvane"}, {}, {4})};
};

const FirehoseConfig kCaptureAll{std::nullopt, true, false, false, false};

TEST_F(ListenerTest, CapturesLiveSkipsWhatDoesNotReadAndResumesAfterARestart) {
  options_.clock = std::make_shared<TestClock>(kTestNow, false);
  const std::int64_t t0 = kTestNow - 20'000'000;
  stand_in_.add_post(t0, post_json("did:plc:a", t0, "https://youtu.be/1"));
  stand_in_.add_frame({JetstreamStandIn::Frame::Kind::Text, "not json", std::nullopt});
  stand_in_.add_frame({JetstreamStandIn::Frame::Kind::Binary, post_json("did:plc:b", t0 + 1, "youtu.be/2"), t0 + 1});
  stand_in_.add_frame({JetstreamStandIn::Frame::Kind::Binary, "\xFF\xFE", std::nullopt});
  stand_in_.add_frame({JetstreamStandIn::Frame::Kind::Ping, "{}", std::nullopt});
  stand_in_.add_post(t0 + 2, post_json("did:plc:c", t0 + 2, "https://example.com/unsupported"));
  stand_in_.add_post(t0 + 3, R"({"did":"did:plc:d","time_us":)" + std::to_string(t0 + 3) + "}");

  Captured cap2(false);
  start(kCaptureAll);
  ASSERT_TRUE(wait_until([&] { return ratings() == 2; }));
  end_task();  // the connection's end saves the last position
  EXPECT_EQ(load_cursor(cursor_file()), t0 + 3);
  std::string out = cap2.take();
  EXPECT_NE(out.find("[firehose] connecting (live)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\xE2\x9C\x85 SAVED: did:plc:a -> youtube.com/watch?v=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\xE2\x9C\x85 SAVED: did:plc:b -> youtube.com/watch?v=2\n"), std::string::npos) << out;
  EXPECT_EQ(stand_in_.targets().front(), "/subscribe?wantedCollections=app.bsky.feed.post");

  // A new task (as after a restart) resumes five seconds before the cursor.
  const std::size_t before = stand_in_.connections();
  Captured cap3(false);
  spawn();
  ASSERT_TRUE(wait_until([&] { return stand_in_.connections() == before + 1; }));
  out = cap3.take();
  EXPECT_EQ(stand_in_.targets().back(),
            "/subscribe?wantedCollections=app.bsky.feed.post&cursor=" + std::to_string(t0 + 3 - 5'000'000));
  // 25 s less 3 µs, truncated.
  EXPECT_NE(out.find("[firehose] connecting, resuming 24 s back\n"), std::string::npos) << out;
}

TEST_F(ListenerTest, ACursorFileWithBlanksIsReadAndOneWithLettersMeansLive) {
  std::filesystem::create_directories(cursor_file().parent_path());
  std::ofstream(cursor_file()) << " 7000000\n";
  Captured cap4(false);
  stand_in_.set_default_mode(Mode::Refuse);
  start(kCaptureAll);
  ASSERT_TRUE(wait_until([&] { return stand_in_.connections() >= 1; }));
  std::ofstream(cursor_file()) << "seven";
  const auto seen = stand_in_.connections();
  ASSERT_TRUE(wait_until([&] { return stand_in_.connections() >= seen + 2; }));
  quit_->store(true);
  std::string out = cap4.take();
  auto targets = stand_in_.targets();
  EXPECT_EQ(targets[0], "/subscribe?wantedCollections=app.bsky.feed.post&cursor=2000000");
  EXPECT_EQ(targets.back(), "/subscribe?wantedCollections=app.bsky.feed.post");
  EXPECT_NE(out.find("[firehose] connecting, resuming "), std::string::npos);
  EXPECT_NE(out.find("[firehose] connecting (live)\n"), std::string::npos);
}

TEST_F(ListenerTest, RefusedConnectionsBackOffAndASuccessResetsIt) {
  stand_in_.queue_modes({Mode::Refuse, Mode::Refuse, Mode::Refuse, Mode::Refuse, Mode::Drop});
  stand_in_.set_default_mode(Mode::Refuse);
  Captured caperr2(true);
  start(kCaptureAll);
  ASSERT_TRUE(wait_until([&] { return stand_in_.connections() >= 7; }));
  end_task();
  std::string err = caperr2.take();
  const std::string refused = "[firehose] connect failed: bad handshake: 403 Forbidden; retrying in ";
  const auto first = options_.timing.backoff_first;
  auto d = [](std::chrono::milliseconds ms) { return format_duration(ms) + "\n"; };
  const std::string expected = refused + d(first) + refused + d(first * 2) + refused + d(first * 4) + refused +
                               d(first * 4) + "[firehose] connection lost; reconnecting in " + d(first) + refused +
                               d(first * 2);
  EXPECT_EQ(err.substr(0, expected.size()), expected) << err;
}

TEST_F(ListenerTest, SilenceEndsTheConnectionAndItResumesFromTheSavedPosition) {
  options_.timing.silence = 800ms * kSlowdown;
  const std::int64_t t0 = now_us();
  stand_in_.add_post(t0, post_json("did:plc:a", t0, "https://youtu.be/1"));
  Captured caperr3(true);
  start(kCaptureAll);
  ASSERT_TRUE(wait_until([&] { return stand_in_.connections() >= 2; }));
  quit_->store(true);
  std::string err = caperr3.take();
  const std::string expected = "[firehose] nothing received for " + format_duration(options_.timing.silence) +
                               "\n[firehose] connection lost; reconnecting in " +
                               format_duration(options_.timing.backoff_first) + "\n";
  EXPECT_EQ(err.substr(0, expected.size()), expected);
  EXPECT_EQ(stand_in_.targets()[1],
            "/subscribe?wantedCollections=app.bsky.feed.post&cursor=" + std::to_string(t0 - 5'000'000));
}

TEST_F(ListenerTest, PingsAloneKeepTheConnection) {
  stand_in_.set_default_mode(Mode::PingsOnly);
  options_.timing.silence = 800ms * kSlowdown;
  Captured caperr4(true);
  start(kCaptureAll);
  // Pings every 50 ms over three silences' worth.
  const auto pings = 3 * options_.timing.silence / 50ms;
  ASSERT_TRUE(wait_until([&] { return stand_in_.pings_sent() >= pings; }));
  EXPECT_EQ(stand_in_.connections(), 1u);
  quit_->store(true);
  EXPECT_EQ(caperr4.take(), "");
}

TEST_F(ListenerTest, AStopEndsTheConnectionWithoutSavingAndForgetsTheCursor) {
  const std::int64_t t0 = now_us();
  stand_in_.add_post(t0, post_json("did:plc:a", t0, "https://youtu.be/1"));
  start(kCaptureAll);
  ASSERT_TRUE(wait_until([&] { return ratings() == 1; }));
  save_cursor(cursor_file(), 123);  // stands for a position saved earlier

  stop_firehose(state_);
  stand_in_.add_post(t0 + 1, post_json("did:plc:a", t0 + 1, "https://youtu.be/2"));  // the next frame
  ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(cursor_file()); }));
  ASSERT_TRUE(wait_until([&] { return !lag_events().empty(); }));
  EXPECT_EQ(lag_events().back(), R"({"seconds":0,"catching_up":false})");
  std::this_thread::sleep_for(200ms * kSlowdown);
  EXPECT_EQ(stand_in_.connections(), 1u);  // idle while stopped
  EXPECT_FALSE(std::filesystem::exists(cursor_file()));
  EXPECT_EQ(ratings(), 1);

  // Started again: live, without a cursor.
  start_firehose(state_, std::nullopt);
  ASSERT_TRUE(wait_until([&] { return stand_in_.connections() == 2; }));
  EXPECT_EQ(stand_in_.targets()[1], "/subscribe?wantedCollections=app.bsky.feed.post");
}

TEST_F(ListenerTest, ANewUrlReconnectsAtOnceFromTheSavedPosition) {
  const std::int64_t t0 = now_us();
  stand_in_.add_post(t0, post_json("did:plc:a", t0, "https://youtu.be/1"));
  Captured cap5(false);
  start(kCaptureAll);
  ASSERT_TRUE(wait_until([&] { return ratings() == 1; }));
  auto changed = kCaptureAll;
  changed.firehose_url = stand_in_.url("/other?wantedCollections=app.bsky.feed.post");
  state_.firehose_config->replace(changed);
  stand_in_.add_frame({JetstreamStandIn::Frame::Kind::Text, "not json", std::nullopt});
  ASSERT_TRUE(wait_until([&] { return stand_in_.connections() == 2; }));
  quit_->store(true);
  std::string out = cap5.take();
  EXPECT_NE(out.find("[firehose] URL changed, reconnecting\n"), std::string::npos) << out;
  EXPECT_EQ(stand_in_.targets()[1], "/other?wantedCollections=app.bsky.feed.post&cursor=" +
                                        std::to_string(t0 - 5'000'000));
}

// On a clock that moves only when the test moves it: the lag and the check
// interval are exact. A post is read before it is stored, and its lag check
// comes before its capture, so a stored post has had its check.
TEST_F(ListenerTest, LagReportsWhileBehindAndOnceWhenCaughtUp) {
  auto clock = std::make_shared<TestClock>(kTestNow, true);
  options_.clock = clock;
  options_.timing = ListenerTiming{};
  start(kCaptureAll);
  int sent = 0;
  auto send_aged = [&](std::int64_t seconds) {
    std::int64_t t = clock->system_us() - seconds * 1'000'000;
    stand_in_.add_post(t, post_json("did:plc:a", t, "https://youtu.be/" + std::to_string(++sent)));
    return wait_until([&] { return ratings() == sent; });
  };
  Captured cap(false);
  ASSERT_TRUE(send_aged(90));
  EXPECT_EQ(lag_events(), std::vector<std::string>{R"({"seconds":90,"catching_up":true})"});
  ASSERT_TRUE(send_aged(95));  // within the check interval: no report
  clock->advance(options_.timing.lag_check_every);
  ASSERT_TRUE(send_aged(10));
  ASSERT_EQ(lag_events().size(), 2u);
  EXPECT_EQ(lag_events()[1], R"({"seconds":10,"catching_up":false})");
  clock->advance(options_.timing.lag_check_every);
  ASSERT_TRUE(send_aged(-30));  // from the future
  ASSERT_TRUE(send_aged(20));
  EXPECT_EQ(lag_events().size(), 2u);
}

// While the writer is held, its batch and the queue fill, the listener
// stops reading and the stand-in is left with frames it cannot write (more
// than the socket buffers hold); once the writer resumes, nothing is lost.
TEST_F(ListenerTest, BackPressureBoundsTheQueueAndLosesNothing) {
  // Over a thousand rating writes take the store far longer than the
  // suite's time under a sanitizer; the plain build runs this.
  if (kSlowdown > 1) GTEST_SKIP() << "too slow under a sanitizer";
  hold_appview();  // the writer waits in its first handle look-up
  options_.writer.limits = LookupLimits{10s, 60s};
  const std::int64_t t0 = now_us();
  // More than the queue and the writer's batch hold together.
  const int captures = static_cast<int>(kCaptureQueueCapacity + kWriterBatch) + 100, fillers = 1000;
  for (int i = 0; i < captures; ++i) {
    stand_in_.add_post(t0 + i, post_json("did:plc:a", t0 + i, "https://youtu.be/" + std::to_string(i)));
  }
  const std::string padding(64 * 1024, 'x');
  for (int i = 0; i < fillers; ++i) {
    stand_in_.add_post(t0 + captures + i, post_json("did:plc:a", t0, "https://example.com/", "p", padding));
  }
  start(kCaptureAll);
  std::int64_t before = -1;
  ASSERT_TRUE(wait_until([&] {
    std::this_thread::sleep_for(300ms * kSlowdown);
    std::int64_t sent = stand_in_.frames_sent();
    bool settled = sent == before && sent > static_cast<std::int64_t>(kCaptureQueueCapacity);
    before = sent;
    return settled;
  }));
  EXPECT_LT(stand_in_.frames_sent(), captures + fillers);
  EXPECT_EQ(ratings(), 0);
  release_appview();
  EXPECT_TRUE(wait_until([&] {
    std::this_thread::sleep_for(200ms * kSlowdown);
    return ratings() == captures;
  }, 300s)) << ratings();
  // The fillers come after the last capture: the listener reads on through them.
  EXPECT_TRUE(wait_until([&] { return stand_in_.frames_sent() >= captures + fillers; })) << stand_in_.frames_sent();
}

// The pauses in a task's error output, in order: after failed connections
// and after lost ones.
std::vector<std::string> pauses_in(const std::string& err) {
  std::vector<std::string> pauses;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    for (const std::string mark : {"; retrying in ", "] connection lost; reconnecting in "}) {
      if (auto at = line.find(mark); at != std::string::npos) pauses.push_back(line.substr(at + mark.size()));
    }
  }
  return pauses;
}

// A connection that ends at the same place every time: each one that gets
// no further than the last backs off further, as a failed connection does,
// instead of starting again from the shortest pause. The places: a message
// larger than the client takes just after the resume position, and a
// stream that ends right after the handshake.
struct SamePlace {
  std::string name;
  bool too_large;  // else the stream ends at once
};

class SamePlaceTest : public ListenerTest, public testing::WithParamInterface<SamePlace> {};

TEST_P(SamePlaceTest, AConnectionLostAgainAtTheSamePlaceBacksOff) {
  const std::int64_t t0 = now_us();
  if (GetParam().too_large) {
    stand_in_.add_post(t0, post_json("did:plc:a", t0, "https://youtu.be/1"));
    stand_in_.add_frame({JetstreamStandIn::Frame::Kind::Binary, std::string(9u << 20, 'x'), t0 + 1});
  } else {
    stand_in_.set_default_mode(Mode::Drop);
  }
  Captured caperr(true);
  start(kCaptureAll);
  ASSERT_TRUE(wait_until([&] { return stand_in_.connections() >= 5; }));
  end_task();
  std::string err = caperr.take();
  auto pauses = pauses_in(err);
  ASSERT_GE(pauses.size(), 4u) << err;
  pauses.resize(4);
  const auto first = options_.timing.backoff_first;
  EXPECT_EQ(pauses, (std::vector<std::string>{format_duration(first), format_duration(first * 2),
                                              format_duration(first * 4), format_duration(first * 4)}))
      << err;
}

INSTANTIATE_TEST_SUITE_P(Places, SamePlaceTest,
                         testing::Values(SamePlace{"TooLargeAMessage", true}, SamePlace{"StreamEndsAtOnce", false}),
                         [](const auto& info) { return info.param.name; });

// After failures have grown the pause, a stop and a start, or a new URL
// alone, end it at once, and the next failure pauses for the first step
// again: for a connection refused and for one lost at the same place. The
// clock moves only when the test moves it, so only the user can end the
// last pause.
struct AfterFailures {
  std::string name;
  Mode mode;
  bool stop_first;
};
void PrintTo(const AfterFailures& p, std::ostream* os) { *os << p.name; }

class AfterFailuresTest : public ListenerTest, public testing::WithParamInterface<AfterFailures> {};

TEST_P(AfterFailuresTest, TheUserEndsThePauseAndTheBackOffStartsAgain) {
  auto clock = std::make_shared<TestClock>(kTestNow, true);
  options_.clock = clock;
  options_.timing = ListenerTiming{};
  options_.timing.idle_poll = 20ms;
  stand_in_.set_default_mode(GetParam().mode);
  auto attempts_after_moving = [&](std::size_t n) {
    return wait_until([&] {
      if (stand_in_.connections() >= n) return true;
      clock->advance(500ms);
      return false;
    });
  };
  Captured caperr(true);
  start(kCaptureAll);
  ASSERT_TRUE(attempts_after_moving(4));  // the fourth failure pauses for 8 s

  auto other = kCaptureAll;
  other.firehose_url = stand_in_.url("/other?wantedCollections=app.bsky.feed.post");
  if (GetParam().stop_first) stop_firehose(state_);
  start_firehose(state_, other);
  ASSERT_TRUE(wait_until([&] { return stand_in_.connections() >= 5; }));  // the clock stands still
  EXPECT_EQ(stand_in_.targets()[4], "/other?wantedCollections=app.bsky.feed.post");
  ASSERT_TRUE(attempts_after_moving(6));
  end_task();
  const std::string err = caperr.take();
  auto pauses = pauses_in(err);
  ASSERT_GE(pauses.size(), 5u) << err;
  pauses.resize(5);
  EXPECT_EQ(pauses, (std::vector<std::string>{"1s", "2s", "4s", "8s", "1s"})) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, AfterFailuresTest,
    testing::Values(AfterFailures{"AStopAndAStartWithANewUrlAfterRefusals", Mode::Refuse, true},
                    AfterFailures{"ANewUrlAloneAfterLostConnections", Mode::Drop, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(ListenerTest, TheMeaningMatchGetsWhatNoOtherRuleTook) {
  std::mutex m;
  std::vector<std::string> texts;
  options_.meaning = [&](const AppHandle&) -> std::optional<MeaningCheck> {
    return MeaningCheck([&](const std::string& text, PendingCapture pending) {
      {
        std::lock_guard lock(m);
        texts.push_back(text);
      }
      send_capture(std::move(pending));  // as a match does
      return true;
    });
  };
  const std::int64_t t0 = now_us();
  stand_in_.add_post(t0, post_json("did:plc:a", t0, "https://youtu.be/1", "Some Owls"));
  Captured cap6(false);
  start(FirehoseConfig{std::nullopt, false, false, false, true});
  ASSERT_TRUE(wait_until([&] { return ratings() == 1; }));
  cap6.take();
  std::lock_guard lock(m);
  EXPECT_EQ(texts, std::vector<std::string>{"Some Owls"});
}

// wss:// with a certificate made for "localhost": accepted under that name,
// refused under the address (host-name verification).
TEST_F(ListenerTest, TlsWithHostNameVerification) {
  const std::string cert = tmp_.file("cert.pem"), key = tmp_.file("key.pem");
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                           "-addext subjectAltName=DNS:localhost -keyout " + key + " -out " + cert +
                           " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  JetstreamStandIn tls(JetstreamStandIn::Tls{cert, key});
  const std::int64_t t0 = now_us();
  tls.add_post(t0, post_json("did:plc:a", t0, "https://youtu.be/1"));
  options_.connect.extra_ca_file = cert;

  std::string by_address = tls.url();
  std::string by_name = "wss://localhost:" + by_address.substr(by_address.rfind(':') + 1);
  auto config = kCaptureAll;
  config.firehose_url = by_address;
  Captured caperr5(true);
  start(config);
  // A second attempt means the first one failed and said so.
  ASSERT_TRUE(wait_until([&] { return tls.accepted() >= 2; }));
  std::string err = caperr5.take();
  EXPECT_NE(err.find("[firehose] connect failed: certificate verify failed"), std::string::npos) << err;
  EXPECT_EQ(tls.connections(), 0u);  // no request ever got through
  config.firehose_url = by_name;
  state_.firehose_config->replace(config);
  ASSERT_TRUE(wait_until([&] { return ratings() == 1; }));
  EXPECT_EQ(tls.targets().front(), "/subscribe?wantedCollections=app.bsky.feed.post");
  quit_->store(true);
  tls.stop();
}

// --- a crash while capturing --------------------------------------------------

// The crash test's own program: the listener and its writer on the store in
// TOLVANE_CRASH_DIR, following the feed at TOLVANE_CRASH_FEED, until killed.
TEST(ListenerChild, CapturesUntilKilled) {
  const char* dir = std::getenv("TOLVANE_CRASH_DIR");
  if (!dir) GTEST_SKIP() << "run by the crash test only";
  setenv("XDG_DATA_HOME", (std::filesystem::path(dir) / "data").c_str(), 1);
  auto opened = database::open_db((std::filesystem::path(dir) / "tolvane.db").string());
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto app = AppHandle::create({"Tolvane", "0.1.0", "io.tolvane"}, {}, {4});
  app.manage(std::make_shared<DbState>(std::move(*opened)));
  FirehoseState state;
  FirehoseConfig config = kCaptureAll;
  config.firehose_url = std::getenv("TOLVANE_CRASH_FEED");
  state.firehose_config->replace(config);
  state.running->store(true);
  ListenerOptions options;
  options.meaning = nullptr;
  options.writer.appview_url = std::getenv("TOLVANE_CRASH_APPVIEW");
  options.timing.cursor_save_every = 20ms;  // a kill finds a recent cursor
  if (const char* every = std::getenv("TOLVANE_CRASH_SAVE_EVERY_MS")) {
    options.timing.cursor_save_every = std::chrono::milliseconds(std::stoll(every));
  }
  app.runtime().spawn([=] { start_listener(app, state.running, state.firehose_config, state.reset_cursor, options); });
  while (true) ::pause();  // until the kill
}

// A run of that program, its standard output collected as it comes.
class ChildRun {
 public:
  explicit ChildRun(const std::vector<std::string>& settings) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env_text(settings);
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp, argv;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ListenerChild.CapturesUntilKilled";
    argv = {exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    const int spawned = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("posix_spawn");
    }
    reader_ = std::thread([this, fd = out[0]] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mutex_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }
  ~ChildRun() { kill(); }

  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string text_;
};

// The ids of the saved lines in a program's output (whole lines only).
void add_saved(const std::string& out, std::set<std::string>& saved) {
  const std::string mark = "\xE2\x9C\x85 SAVED: ";
  for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
    const auto end = out.find('\n', at);
    if (end == std::string::npos) break;
    saved.insert(out.substr(at + mark.size(), end - at - mark.size()));
  }
}

// Kills the program at random points while it captures a scripted feed much
// faster than it can store it; after the last restart every post of the
// feed is stored, those read before a kill included.
TEST(ListenerCrash, NoCaptureThatWasReadIsLostToAKill) {
  std::uint32_t seed = std::random_device{}();
  if (const char* fixed = std::getenv("TOLVANE_CRASH_SEED")) seed = static_cast<std::uint32_t>(std::stoul(fixed));
  std::printf("[ crash seed ] %u (TOLVANE_CRASH_SEED repeats a run)\n", seed);
  std::fflush(stdout);
  std::mt19937 rng(seed);

  test::TempDir tmp;
  JetstreamStandIn feed;
  test::LocalHttpServer appview(
      [](const test::HttpRequest&) { return test::HttpReply::json(200, R"({"handle":"someone.example"})"); });
  // 10 ms of feed apart: a full queue and a batch hold far more than the
  // five seconds that a restart reads again.
  const int posts = kSlowdown > 1 ? 600 : 3000;
  const std::int64_t t0 = 1'700'000'000'000'000;
  for (int i = 0; i < posts; ++i) {
    const std::int64_t t = t0 + std::int64_t{i} * 10'000;
    feed.add_post(t, post_json("did:plc:author" + std::to_string(i % 40), t, "https://youtu.be/v" + std::to_string(i)));
  }
  const std::vector<std::string> settings = {"TOLVANE_CRASH_DIR=" + tmp.path().string(),
                                             "TOLVANE_CRASH_FEED=" + feed.url(),
                                             "TOLVANE_CRASH_APPVIEW=" + appview.url()};
  std::set<std::string> saved;
  const int kills = 4;
  for (int k = 0; k < kills; ++k) {
    ChildRun child(settings);
    // Killed once this run has saved a random number of captures.
    const std::size_t at = 1 + rng() % static_cast<std::uint32_t>(posts / (kills + 1));
    ASSERT_TRUE(wait_until([&] {
      std::set<std::string> now;
      add_saved(child.text(), now);
      return now.size() >= at;
    }, 60s)) << "seed " << seed << ", run " << k << ":\n" << child.text();
    child.kill();
    add_saved(child.text(), saved);
  }
  ChildRun last(settings);
  EXPECT_TRUE(wait_until([&] {
    std::set<std::string> all = saved;
    add_saved(last.text(), all);
    return all.size() == static_cast<std::size_t>(posts);
  }, 120s)) << "seed " << seed;
  last.kill();
  add_saved(last.text(), saved);
  EXPECT_EQ(saved.size(), static_cast<std::size_t>(posts)) << "seed " << seed;

  auto opened = database::open_db(tmp.file("tolvane.db"));
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto rows = database::run(opened->conn, "MATCH (r:RATING) RETURN count(r)");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(cell::integer(rows->front().front()), posts) << "seed " << seed;
}

// Killed as soon as it has read its first posts, long before a cursor is
// due, from a feed that serves a connection without a cursor only new
// posts: the restart reads them again from the position saved when the
// first of them was read, and stores them all.
TEST(ListenerCrash, AKillJustAfterTheFirstPostsLosesNothing) {
  test::TempDir tmp;
  JetstreamStandIn feed;
  feed.serve_live_without_cursor();
  // Look-ups wait until the test lets them go: nothing is stored before the kill.
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool gate_open = false;
  test::LocalHttpServer appview([&](const test::HttpRequest&) {
    std::unique_lock lock(gate_mutex);
    gate_cv.wait_for(lock, 60s, [&] { return gate_open; });
    return test::HttpReply::json(200, R"({"handle":"someone.example"})");
  });
  auto open_gate = [&] {
    std::lock_guard lock(gate_mutex);
    gate_open = true;
    gate_cv.notify_all();
  };
  const std::vector<std::string> settings = {"TOLVANE_CRASH_DIR=" + tmp.path().string(),
                                             "TOLVANE_CRASH_FEED=" + feed.url(),
                                             "TOLVANE_CRASH_APPVIEW=" + appview.url(),
                                             "TOLVANE_CRASH_SAVE_EVERY_MS=600000"};
  const int posts = 20;
  const std::int64_t t0 = 1'700'000'000'000'000;
  {
    ChildRun child(settings);
    ASSERT_TRUE(wait_until([&] { return feed.connections() == 1; }, 60s)) << child.text();
    for (int i = 0; i < posts; ++i) {
      const std::int64_t t = t0 + std::int64_t{i} * 10'000;
      feed.add_post(t, post_json("did:plc:author" + std::to_string(i % 3), t, "https://youtu.be/v" + std::to_string(i)));
    }
    // A look-up asked for means a capture was read.
    const bool read = wait_until([&] { return !appview.requests().empty(); }, 60s);
    child.kill();
    if (!read) open_gate();
    ASSERT_TRUE(read) << child.text();
  }
  open_gate();
  ChildRun again(settings);
  std::set<std::string> saved;
  EXPECT_TRUE(wait_until([&] {
    saved.clear();
    add_saved(again.text(), saved);
    return saved.size() == static_cast<std::size_t>(posts);
  }, 60s)) << saved.size() << " stored\n" << again.text();
  again.kill();
  ASSERT_EQ(feed.targets().size(), 2u);
  EXPECT_EQ(feed.targets()[1],
            "/subscribe?wantedCollections=app.bsky.feed.post&cursor=" + std::to_string(t0 - 5'000'000));
}

}  // namespace
