// The capture writer against a real store and a stand-in AppView: handles
// and their cache, what a capture may and may not change, the closed
// database, and the writer task draining its queue.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/database.hpp"
#include "database/ratings.hpp"
#include "firehose/writer.hpp"
#include "local_http_server.hpp"
#include "store_snapshot.hpp"
#include "test_app.hpp"
#include "test_support.hpp"

namespace {

using namespace tolvane;
using namespace tolvane::firehose;
using test::HttpReply;
using test::wait_until;
using test::HttpRequest;

// One of the user's own ratings, and a published rating like it: what a
// capture must leave alone.
RatingData own_rating() {
  RatingData own;
  own.id = "did:plc:me:youtube.com/watch?v=own";
  own.enjoyment = 4;
  own.time = 5;
  own.post_text = "my review";
  return own;
}
RatingData published_rating(const std::string& published_id, const std::string& at_uri) {
  RatingData published = own_rating();
  published.id = published_id;
  published.is_public = true;
  published.at_uri = at_uri;
  return published;
}

struct Stored {
  std::string handle;
  std::string text;
  std::int64_t enjoyment = 0;
  std::int64_t time = 0;
  std::string tags;
  bool is_public = false;
  std::string at_uri;
};

class WriterTest : public testing::Test {
 protected:
  WriterTest()
      : appview_([this](const HttpRequest& r) {
          ++lookups_;
          std::string actor = r.target.substr(r.target.find("actor=") + 6);
          {
            std::unique_lock lock(gate_mutex_);
            ++lookups_of_[actor];
            // This author's answer waits until the test opens the gate.
            if (actor == "did:plc:gated") gate_cv_.wait(lock, [&] { return gate_open_; });
          }
          if (actor == "did:plc:err") return HttpReply::json(400, R"({"error":"InvalidRequest","message":"x"})");
          if (actor == "did:plc:text") return HttpReply::json(200, "not json");
          if (actor == "did:plc:slow") {
            HttpReply hang = HttpReply::json(200, R"({"handle":"late.example"})");
            hang.delay = std::chrono::hours(1);  // until the server stops
            return hang;
          }
          return HttpReply::json(200, R"({"did":")" + actor + R"(","handle":"h-)" + actor.substr(8) + R"(.example"})");
        }) {
    options_.appview_url = appview_.url();
    options_.limits = LookupLimits{std::chrono::milliseconds(500), std::chrono::milliseconds(500)};
  }

  void SetUp() override {
    auto opened = database::open_db(tmp_.file("tolvane.db"));
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_ = std::make_shared<DbState>(std::move(*opened));
    app_.manage(db_);
  }

  std::optional<Stored> stored(const std::string& id) {
    std::optional<Stored> out;
    db_->with_conn([&](GraphConnection& c) {
      auto rows = database::run(c,
                                "MATCH (p:PERSON)-[:POSTED]->(r:RATING {ratingId: $id}) RETURN p.handle, "
                                "r.post_text, r.enjoyment, r.time, r.tags, r.is_public, r.at_uri",
                                {{"id", GraphValue::text(id)}});
      EXPECT_TRUE(rows.ok());
      if (rows && !rows->empty()) {
        const auto& row = rows->front();
        out = Stored{cell::text(row[0]), cell::text(row[1]), cell::integer(row[2]), cell::integer(row[3]),
                     cell::text(row[4]), cell::boolean(row[5]), cell::text(row[6])};
      }
      return true;
    });
    return out;
  }

  ~WriterTest() override { open_gate(); }

  void store(const CaptureTask& task) { store_capture(app_, task, cache_, options_); }

  // Starts the writer task on the queue with the test's options; the flag
  // turns true when the task ends.
  std::shared_ptr<std::atomic<bool>> start_writer(std::shared_ptr<CaptureQueue> queue,
                                                  std::shared_ptr<HandleCache> cache = std::make_shared<HandleCache>()) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    app_.runtime().spawn([app = AppHandle(app_), queue, cache, options = options_, done] {
      save_captures(app, queue, cache, options);
      done->store(true);
    });
    return done;
  }

  void open_gate() {
    std::lock_guard lock(gate_mutex_);
    gate_open_ = true;
    gate_cv_.notify_all();
  }
  std::map<std::string, int> lookups_of() {
    std::lock_guard lock(gate_mutex_);
    return lookups_of_;
  }

  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  bool gate_open_ = false;
  std::map<std::string, int> lookups_of_;
  std::atomic<int> lookups_{0};
  test::LocalHttpServer appview_;
  WriterOptions options_;
  HandleCache cache_;
  test::TempDir tmp_;
  test::TestApp app_{AppHandle::create({"Tolvane", "0.1.0", "io.tolvane"}, {}, {2})};
  std::shared_ptr<DbState> db_;
};

TEST_F(WriterTest, StoresACaptureWithTheHandleAndCachesIt) {
  testing::internal::CaptureStdout();
  store({"did:plc:alice", "https://www.youtube.com/watch?v=1&si=track", "first post", 1700000000});
  store({"did:plc:alice", "https://youtube.com/watch?v=2", "second post", 1700000001});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\xE2\x9C\x85 SAVED: did:plc:alice -> youtube.com/watch?v=1\n"
            "\xE2\x9C\x85 SAVED: did:plc:alice -> youtube.com/watch?v=2\n");
  EXPECT_EQ(lookups_.load(), 1);  // the second capture used the cache
  EXPECT_EQ(appview_.requests().front().target, "/xrpc/app.bsky.actor.getProfile?actor=did:plc:alice");

  auto first = stored("did:plc:alice:youtube.com/watch?v=1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->handle, "h-alice.example");
  EXPECT_EQ(first->text, "first post");
  EXPECT_EQ(first->enjoyment, 10);
  EXPECT_EQ(first->time, 1700000000);
  EXPECT_EQ(first->tags, "[firehose-auto]");
  EXPECT_FALSE(first->is_public);

  // The same link again, spelled differently: the same id, left as it was.
  testing::internal::CaptureStdout();
  store({"did:plc:alice", "https://youtube.com/watch?v=1", "replayed", 1700000009});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(stored("did:plc:alice:youtube.com/watch?v=1")->text, "first post");
}

TEST_F(WriterTest, FailedLookupsLeaveNoHandleAndNoCacheEntry) {
  testing::internal::CaptureStdout();
  for (std::string did : {"did:plc:err", "did:plc:text"}) {
    store({did, "https://youtu.be/a", "x", 1});
    store({did, "https://youtu.be/b", "x", 2});
    auto s = stored(did + ":youtube.com/watch?v=a");
    ASSERT_TRUE(s) << did;
    EXPECT_EQ(s->handle, "");
    EXPECT_FALSE(cache_.get(did));
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(lookups_.load(), 4);  // asked again for every capture
}

// The answer never comes while the test runs: only the look-up's own limit
// lets the store go on.
TEST_F(WriterTest, AHangingLookupIsCutOffAndTheCaptureStillStored) {
  testing::internal::CaptureStdout();
  store({"did:plc:slow", "https://youtu.be/a", "x", 1});
  testing::internal::GetCapturedStdout();
  auto s = stored("did:plc:slow:youtube.com/watch?v=a");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->handle, "");
  appview_.stop();
}

TEST_F(WriterTest, ADidCannotAddToTheLookupQuery) {
  testing::internal::CaptureStdout();
  store({"did:plc:x&actor=y#z", "https://youtu.be/a", "x", 1});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(appview_.requests().front().target, "/xrpc/app.bsky.actor.getProfile?actor=did:plc:x%26actor%3Dy%23z");
}

// A capture never downgrades a published rating, nor touches one of the
// user's own ratings, whose id it shares when the user posts a link they
// rated.
TEST_F(WriterTest, PublishedAndOwnRatingsAreLeftAsTheyAre) {
  db_->with_conn([&](GraphConnection& c) {
    EXPECT_TRUE(database::save_config(c, "atp_did", "did:plc:me").ok());
    EXPECT_TRUE(database::save_rating(c, own_rating()).ok());
    EXPECT_TRUE(database::save_rating(c, published_rating("did:plc:me:youtube.com/watch?v=pub",
                                                          "at://did:plc:me/io.tolvane.rating/1")).ok());
    EXPECT_TRUE(database::save_rating(c, published_rating("did:plc:bob:youtube.com/watch?v=pub",
                                                          "at://did:plc:bob/io.tolvane.rating/1")).ok());
    return true;
  });
  testing::internal::CaptureStdout();
  store({"did:plc:me", "https://youtube.com/watch?v=pub", "posted", 9});
  store({"did:plc:me", "https://youtube.com/watch?v=own", "posted", 9});
  store({"did:plc:bob", "https://youtube.com/watch?v=pub", "posted", 9});
  store({"did:plc:me", "https://youtube.com/watch?v=new", "posted", 9});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\xE2\x9C\x85 SAVED: did:plc:me -> youtube.com/watch?v=new\n");

  auto pub = stored("did:plc:me:youtube.com/watch?v=pub");
  EXPECT_TRUE(pub->is_public);
  EXPECT_EQ(pub->at_uri, "at://did:plc:me/io.tolvane.rating/1");
  EXPECT_TRUE(stored("did:plc:bob:youtube.com/watch?v=pub")->is_public);
  auto own = stored("did:plc:me:youtube.com/watch?v=own");
  EXPECT_EQ(own->text, "my review");
  EXPECT_EQ(own->enjoyment, 4);
}

TEST_F(WriterTest, AClosedDatabaseDropsTheCapture) {
  db_->close();
  testing::internal::CaptureStderr();
  store({"did:plc:alice", "https://youtu.be/a", "x", 1});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[firehose] database busy (syncing), dropped capture for did:plc:alice\n");
  ASSERT_TRUE(db_->reopen(tmp_.file("tolvane.db")).ok());
  testing::internal::CaptureStdout();
  store({"did:plc:alice", "https://youtu.be/b", "x", 1});
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(stored("did:plc:alice:youtube.com/watch?v=a"));
  EXPECT_TRUE(stored("did:plc:alice:youtube.com/watch?v=b"));
}

TEST_F(WriterTest, TheWriterTaskDrainsItsQueueAndEndsWhenTheSendersAreGone) {
  auto queue = std::make_shared<CaptureQueue>(kCaptureQueueCapacity);
  std::shared_ptr<std::atomic<bool>> done;
  auto cache = std::make_shared<HandleCache>();
  {
    CaptureSender sender(queue);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(sender.send({"did:plc:alice", "https://youtu.be/" + std::to_string(i), "x", i}));
    }
    PendingCapture pending{{"did:plc:alice", "https://youtu.be/late", "x", 9}, sender};
    testing::internal::CaptureStdout();
    done = start_writer(queue, cache);
    send_capture(std::move(pending));
  }
  const bool finished = wait_until([&] { return done->load(); });
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(finished);
  for (std::string v : {"0", "4", "late"}) EXPECT_TRUE(stored("did:plc:alice:youtube.com/watch?v=" + v)) << v;
  EXPECT_EQ(*cache->get("did:plc:alice"), "h-alice.example");
  // Once closed, a held-back capture is dropped without a word.
  send_capture({{"did:plc:alice", "https://youtu.be/never", "x", 1}, CaptureSender(queue)});
  EXPECT_FALSE(stored("did:plc:alice:youtube.com/watch?v=never"));
}

// Two stores with the same history take the same captures: one capture at a
// time, and all of them as one batch. Among them: one author's link twice
// (spelled two ways), one link by two authors, a capture of a rating stored
// earlier, the user's own and a published rating (left alone), a capture
// without a handle.
TEST_F(WriterTest, ABatchStoresExactlyWhatOneByOneStores) {
  auto opened = database::open_db(tmp_.file("batch.db"));
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto batch_db = std::make_shared<DbState>(std::move(*opened));
  test::TestApp batch_app{AppHandle::create({"Tolvane", "0.1.0", "io.tolvane"}, {}, {2})};
  batch_app.manage(batch_db);
  for (auto* db : {db_.get(), batch_db.get()}) {
    db->with_conn([&](GraphConnection& c) {
      EXPECT_TRUE(database::save_config(c, "atp_did", "did:plc:me").ok());
      EXPECT_TRUE(database::save_rating(c, own_rating()).ok());
      EXPECT_TRUE(database::save_rating(c, published_rating("did:plc:bob:youtube.com/watch?v=pub",
                                                            "at://did:plc:bob/io.tolvane.rating/1")).ok());
      RatingData earlier;
      earlier.id = "did:plc:carol:youtube.com/watch?v=c";
      earlier.enjoyment = 10;
      earlier.time = 7;
      earlier.tags = {"firehose-auto"};
      earlier.post_text = "earlier";
      EXPECT_TRUE(database::save_rating(c, earlier).ok());
      return true;
    });
  }
  auto with = [](std::string did, std::string url, std::string text, std::int64_t time,
                 std::optional<std::string> handle) {
    return SettledCapture{CaptureTask{std::move(did), std::move(url), std::move(text), time, {}}, std::move(handle)};
  };
  const std::vector<SettledCapture> captures = {
      with("did:plc:alice", "https://youtu.be/1", "one", 100, "alice.example"),
      with("did:plc:alice", "https://youtube.com/watch?v=2", "two", 100, "alice.example"),
      with("did:plc:dave", "https://youtu.be/1", "same link", 101, std::nullopt),
      with("did:plc:alice", "https://www.youtube.com/watch?v=1&si=x", "one again", 102, "alice.example"),
      with("did:plc:bob", "https://youtu.be/pub", "published", 103, "bob.example"),
      with("did:plc:me", "https://youtu.be/own", "own", 104, "me.example"),
      with("did:plc:me", "https://youtu.be/new", "new", 104, "me.example"),
      with("did:plc:me", "https://youtu.be/new", "new again", 105, "me.example"),
      with("did:plc:carol", "https://youtu.be/c", "again", 106, "carol.example"),
      with("did:plc:carol", "https://youtu.be/d", "more", 99, "carol.example"),
      with("did:plc:alice", "https://youtu.be/3", "three", 107, "alice.new"),
  };
  testing::internal::CaptureStdout();
  for (const auto& c : captures) store_captures(app_, {c});
  const std::string single_lines = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  store_captures(batch_app, captures);
  const std::string batch_errors = testing::internal::GetCapturedStderr();
  const std::string batch_lines = testing::internal::GetCapturedStdout();
  EXPECT_EQ(batch_errors, "");  // stored together, not one by one
  EXPECT_EQ(batch_lines, single_lines);
  EXPECT_EQ(std::count(single_lines.begin(), single_lines.end(), '\n'), 8) << single_lines;
  std::string single, batch;
  db_->with_conn([&](GraphConnection& c) { return single = test::store_snapshot(c), true; });
  batch_db->with_conn([&](GraphConnection& c) { return batch = test::store_snapshot(c), true; });
  EXPECT_EQ(test::first_difference(single, batch), "");
}

// One author's look-up hangs until the test lets it go: the other authors'
// captures are stored meanwhile, each author's in queue order, with one
// look-up per author however many captures wait for it.
TEST_F(WriterTest, AHangingLookupHoldsBackOnlyItsOwnAuthor) {
  auto queue = std::make_shared<CaptureQueue>(kCaptureQueueCapacity);
  std::shared_ptr<std::atomic<bool>> done;
  options_.limits = LookupLimits{std::chrono::minutes(5), std::chrono::minutes(5)};
  std::vector<std::string> order;
  {
    CaptureSender sender(queue);
    int i = 0;
    for (std::string did : {"did:plc:gated", "did:plc:alice", "did:plc:bob", "did:plc:gated", "did:plc:alice",
                            "did:plc:alice", "did:plc:gated", "did:plc:bob"}) {
      ++i;
      ASSERT_TRUE(sender.send({did, "https://youtu.be/" + std::to_string(i), "x", 1000 - i, {}}));
      order.push_back(did + ":youtube.com/watch?v=" + std::to_string(i));
    }
    testing::internal::CaptureStdout();
    done = start_writer(queue);
  }
  auto count = [&](const std::string& did) {
    std::int64_t n = 0;
    db_->with_conn([&](GraphConnection& c) {
      auto rows = database::run(c, "MATCH (p:PERSON {identifier: $did})-[:POSTED]->(r:RATING) RETURN count(r)",
                                {{"did", GraphValue::text(did)}});
      if (rows && !rows->empty()) n = cell::integer(rows->front().front());
      return true;
    });
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return count("did:plc:alice") == 3 && count("did:plc:bob") == 2; }));
  EXPECT_EQ(count("did:plc:gated"), 0);
  open_gate();
  ASSERT_TRUE(wait_until([&] { return done->load(); }));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(count("did:plc:gated"), 3);
  EXPECT_EQ(lookups_of(), (std::map<std::string, int>{{"did:plc:alice", 1}, {"did:plc:bob", 1}, {"did:plc:gated", 1}}));
  // Each chain runs in queue order, whatever the times say.
  for (std::string did : {"did:plc:gated", "did:plc:alice", "did:plc:bob"}) {
    std::vector<std::string> expected, chain;
    for (const auto& id : order)
      if (id.starts_with(did + ":")) expected.push_back(id);
    db_->with_conn([&](GraphConnection& c) {
      auto rows = database::run(c, "MATCH (p:PERSON {identifier: $did}) RETURN p.last_rating",
                                {{"did", GraphValue::text(did)}});
      std::string at = rows && !rows->empty() ? cell::text(rows->front().front()) : "";
      while (!at.empty()) {
        chain.insert(chain.begin(), at);
        auto prev = database::run(c, "MATCH (r:RATING {ratingId: $id})-[:PREVRATING]->(p:RATING) RETURN p.ratingId",
                                  {{"id", GraphValue::text(at)}});
        at = prev && !prev->empty() ? cell::text(prev->front().front()) : "";
      }
      return true;
    });
    EXPECT_EQ(chain, expected) << did;
    EXPECT_EQ(stored(expected.front())->handle, "h-" + did.substr(8) + ".example");
  }
}

// A look-up that ends by an exception (an allocation failure, say) is a
// failed look-up: its author's captures are stored without a handle, the
// next capture of theirs asks again, and the writer still ends.
TEST_F(WriterTest, ALookupThatThrowsCountsAsFailed) {
  std::atomic<int> broken_calls{0};
  options_.resolve = [&](std::string_view did) -> std::optional<std::string> {
    if (did == "did:plc:broken") {
      ++broken_calls;
      throw std::bad_alloc();
    }
    return "h.example";
  };
  auto queue = std::make_shared<CaptureQueue>(kCaptureQueueCapacity);
  std::optional<CaptureSender> sender(std::in_place, queue);
  for (CaptureTask c : std::vector<CaptureTask>{{"did:plc:broken", "https://youtu.be/1", "x", 1},
                                                {"did:plc:alice", "https://youtu.be/2", "x", 2},
                                                {"did:plc:broken", "https://youtu.be/3", "x", 3}}) {
    ASSERT_TRUE(sender->send(std::move(c)));
  }
  testing::internal::CaptureStdout();
  auto done = start_writer(queue);
  const bool first_stored = wait_until([&] { return stored("did:plc:broken:youtube.com/watch?v=3").has_value(); },
                                       std::chrono::seconds(30));
  if (first_stored) ASSERT_TRUE(sender->send({"did:plc:broken", "https://youtu.be/4", "x", 4}));
  sender.reset();
  const bool ended = first_stored && wait_until([&] { return done->load(); }, std::chrono::seconds(30));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended);
  for (std::string v : {"1", "3", "4"}) {
    auto s = stored("did:plc:broken:youtube.com/watch?v=" + v);
    ASSERT_TRUE(s) << v;
    EXPECT_EQ(s->handle, "");
  }
  auto alice = stored("did:plc:alice:youtube.com/watch?v=2");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->handle, "h.example");
  EXPECT_EQ(broken_calls.load(), 2);  // once for the first two, again for the last
}

// The writer's look-ups go over connections kept open to the AppView: no
// more connections than look-ups under way at once, however many authors.
TEST_F(WriterTest, LookupsReuseTheirConnections) {
  test::LocalHttpServer profiles([](const HttpRequest&) {
    auto r = HttpReply::json(200, R"({"handle":"kept.example"})");
    r.keep_alive = true;
    return r;
  });
  options_.appview_url = profiles.url();
  options_.lookups_in_flight = 2;
  std::vector<CaptureTask> captures;
  for (int i = 0; i < 20; ++i) {
    captures.push_back({"did:plc:new" + std::to_string(i), "https://youtu.be/" + std::to_string(i), "x", i});
  }
  auto queue = std::make_shared<CaptureQueue>(kCaptureQueueCapacity);
  {
    CaptureSender sender(queue);
    for (auto& c : captures) ASSERT_TRUE(sender.send(std::move(c)));
  }
  testing::internal::CaptureStdout();
  auto done = start_writer(queue);
  const bool ended = wait_until([&] { return done->load(); }, std::chrono::seconds(30));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended);
  EXPECT_EQ(profiles.requests().size(), 20u);
  EXPECT_LE(profiles.connections(), 2u);
  auto last = stored("did:plc:new19:youtube.com/watch?v=19");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->handle, "kept.example");
}

// The look-ups run as many at once as the writer claims, also when they
// come as a burst while the pool has threads idle from earlier look-ups:
// each look-up of the burst answers only once all of them are under way
// (or, failing that, after a bounded wait).
TEST_F(WriterTest, ABurstOfNewAuthorsIsLookedUpAllAtOnce) {
  constexpr int kBurst = static_cast<int>(kLookupsInFlight);
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  bool all_at_once = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  options_.resolve = [&](std::string_view did) -> std::optional<std::string> {
    if (did.starts_with("did:plc:burst")) {
      std::unique_lock lock(mutex);
      ++arrived;
      cv.notify_all();
      if (!cv.wait_until(lock, deadline, [&] { return arrived >= kBurst; })) all_at_once = false;
    }
    return "h.example";
  };
  auto queue = std::make_shared<CaptureQueue>(kCaptureQueueCapacity);
  std::optional<CaptureSender> sender(std::in_place, queue);
  testing::internal::CaptureStdout();
  auto done = start_writer(queue);
  // One look-up first, so that its thread waits idle when the burst comes.
  ASSERT_TRUE(sender->send({"did:plc:first", "https://youtu.be/first", "x", 0}));
  const bool first_stored = wait_until([&] { return stored("did:plc:first:youtube.com/watch?v=first").has_value(); },
                                       std::chrono::seconds(30));
  std::vector<CaptureTask> burst;
  for (int i = 0; i < kBurst; ++i) {
    burst.push_back({"did:plc:burst" + std::to_string(i), "https://youtu.be/" + std::to_string(i), "x", i});
  }
  for (auto& c : burst) ASSERT_TRUE(sender->send(std::move(c)));
  sender.reset();
  const bool ended = wait_until([&] { return done->load(); }, std::chrono::seconds(30));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(first_stored && ended);
  std::lock_guard lock(mutex);
  EXPECT_EQ(arrived, kBurst);
  EXPECT_TRUE(all_at_once);
}

// The size of the writer's next hold: scaled towards 200 ms from the last
// full hold, at most doubling, never below the first or above the bound; a
// hold that was not full only ever shrinks it.
TEST(HoldSize, FollowsTheTimeOfTheLastHold) {
  using std::chrono::milliseconds;
  struct Hold {
    std::size_t stored;
    milliseconds took;
  };
  struct Case {
    const char* what;
    std::size_t bound;
    std::vector<Hold> holds;
    std::size_t next;
  };
  const Case cases[] = {
      {"quick: doubles", 1000, {{64, milliseconds(10)}}, 128},
      {"quick twice", 1000, {{64, milliseconds(10)}, {128, milliseconds(10)}}, 256},
      {"instant: doubles", 1000, {{64, milliseconds(0)}}, 128},
      {"on target: stays", 1000, {{64, milliseconds(200)}}, 64},
      {"grown, then slow: scaled down", 1000, {{64, milliseconds(10)}, {128, milliseconds(10)}, {256, milliseconds(400)}}, 128},
      {"very slow: never below the first", 1000, {{64, milliseconds(60'000)}}, 64},
      {"quick, small bound: the bound", 100, {{64, milliseconds(1)}}, 100},
      {"a bound below the first: the bound", 10, {{10, milliseconds(60'000)}}, 10},
      {"grown, then not full and quick: stays", 1000, {{64, milliseconds(10)}, {10, milliseconds(1)}}, 128},
      {"grown, then not full but slow: scaled down", 1000,
       {{64, milliseconds(10)}, {128, milliseconds(10)}, {100, milliseconds(250)}}, 80},
  };
  for (const auto& c : cases) {
    HoldSize holds(c.bound);
    ASSERT_EQ(holds.next(), std::min<std::size_t>(HoldSize::kFirst, c.bound));
    for (const auto& hold : c.holds) holds.took(hold.stored, hold.took);
    EXPECT_EQ(holds.next(), c.next) << c.what;
  }
}

// A page command that asks for the store while the writer works through a
// backlog gets it after the writer's current hold, not after the backlog.
TEST_F(WriterTest, APageCommandGoesBetweenTwoHolds) {
  constexpr std::size_t kBacklog = 3 * HoldSize::kFirst;
  std::vector<SettledCapture> captures;
  for (std::size_t i = 0; i < kBacklog; ++i) {
    captures.push_back({{"did:plc:alice", "https://youtu.be/v" + std::to_string(i), "x", std::int64_t(i), {}},
                        "alice.example"});
  }
  auto count_ratings = [](GraphConnection& c) {
    auto rows = database::run(c, "MATCH (r:RATING) RETURN count(r)");
    return rows && !rows->empty() ? cell::integer(rows->front().front()) : -1;
  };
  // The test holds the store until the writer and then the page wait in turn.
  std::mutex mutex;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread holder([&] {
    db_->with_conn([&](GraphConnection&) {
      std::unique_lock lock(mutex);
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return true;
    });
  });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return held; });
  }
  testing::internal::CaptureStdout();
  std::thread writer([&] {
    HoldSize holds(kWriterBatch);
    store_captures(app_, std::move(captures), holds);
  });
  ASSERT_TRUE(wait_until([&] { return db_->waiting() == 1; }));
  std::int64_t seen_by_page = -1;
  std::thread page([&] { db_->with_conn([&](GraphConnection& c) { return seen_by_page = count_ratings(c); }); });
  ASSERT_TRUE(wait_until([&] { return db_->waiting() == 2; }));
  {
    std::lock_guard lock(mutex);
    release = true;
    cv.notify_all();
  }
  holder.join();
  page.join();
  writer.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(seen_by_page, std::int64_t(HoldSize::kFirst));
  std::int64_t stored_in_the_end = -1;
  db_->with_conn([&](GraphConnection& c) { return stored_in_the_end = count_ratings(c); });
  EXPECT_EQ(stored_in_the_end, std::int64_t(kBacklog));
}

// The writer's holds leave the engine's log unfolded, however far past the
// engine's own threshold, until the writer has caught up.
TEST_F(WriterTest, TheLogIsFoldedOnceTheWriterHasCaughtUp) {
  GraphMemory memory = database::kStoreMemory;
  memory.checkpoint_bytes = 16 << 10;
  auto opened = database::open_db(tmp_.file("small_log.db"), memory);
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto db = std::make_shared<DbState>(std::move(*opened));
  test::TestApp app{AppHandle::create({"Tolvane", "0.1.0", "io.tolvane"}, {}, {2})};
  app.manage(db);
  auto log_bytes = [&] {
    std::uint64_t bytes = 0;
    db->with_conn([&](GraphConnection& c) { return bytes = c.log_bytes(), true; });
    return bytes;
  };
  db->with_conn([](GraphConnection& c) { return c.checkpoint().ok(); });
  std::vector<SettledCapture> captures;
  for (int i = 0; i < 200; ++i) {
    captures.push_back({{"did:plc:bob", "https://youtu.be/w" + std::to_string(i), "x", i, {}}, "bob.example"});
  }
  testing::internal::CaptureStdout();
  HoldSize holds(kWriterBatch);
  store_captures(app, captures, holds);
  const auto unfolded = log_bytes();
  fold_log_if_due(app);
  testing::internal::GetCapturedStdout();
  EXPECT_GE(unfolded, memory.checkpoint_bytes * 4);
  EXPECT_LT(unfolded, kWriterLogCap);
  EXPECT_EQ(log_bytes(), 0u);
}

}  // namespace
