#include "taste/cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fake_embedder.hpp"
#include "test_support.hpp"

namespace tolvane {
namespace {

using taste::text_key;
using test::FakeEmbedder;

std::vector<std::string> numbered(std::string_view prefix, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

std::vector<std::string_view> views(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

// Fills the cache with n distinct texts through a cheap embedder.
void fill(const TasteState& state, std::size_t n) {
  FakeEmbedder filler(2);
  auto texts = numbered("filler ", n);
  ASSERT_TRUE(state.embed(filler, views(texts)).ok());
  ASSERT_EQ(state.cache_size(), n);
}

// Python's hash of bytes is SipHash-1-3 with the key (0, 0) when
// PYTHONHASHSEED=0: the outside reference for the keys, asked at test time
// in one run for all texts (each given as hex, 0xFF appended).
std::optional<std::vector<std::uint64_t>> python_keys(const std::vector<std::string>& texts) {
  std::string list;
  for (const auto& text : texts) {
    list += "'";
    for (unsigned char c : text + "\xff") {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", c);
      list += b;
    }
    list += "',";
  }
  std::string command = "PYTHONHASHSEED=0 python3 -c \"[print(hash(bytes.fromhex(h)) % (1 << 64)) for h in [" + list +
                        "]]\" 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::vector<std::uint64_t> keys;
  char line[64];
  while (std::fgets(line, sizeof line, pipe) != nullptr) keys.push_back(std::strtoull(line, nullptr, 10));
  if (pclose(pipe) != 0 || keys.size() != texts.size()) return std::nullopt;
  return keys;
}

TEST(TextKey, KnownValues) {
  EXPECT_EQ(text_key(""), 0x30406ea523c53defULL);
  EXPECT_EQ(text_key("jazz"), 0x290b0b9d502a0f61ULL);
}

TEST(TextKey, AgreesWithPythonsSipHash) {
  // Lengths around the 8-byte words (the 0xFF byte completes one at 7 and
  // 15), multi-byte UTF-8 and a long text.
  const std::vector<std::string> texts = {
      "a", "1234567", "12345678", "123456789abcdef", "0123456789abcdef", "café ☕ au lait",
      "NULL", std::string(100, 'x') + " tail", "line\nbreak\ttab",
  };
  auto expected = python_keys(texts);
  if (!expected) GTEST_SKIP() << "python3 is not available";
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(text_key(texts[i]), (*expected)[i]) << texts[i];
}

TEST(TasteEmbed, RepeatsAreEmbeddedOnceAndSecondCallIsCached) {
  TasteState state;
  FakeEmbedder model;
  std::vector<std::string> texts = {"same text", "other", "same text"};
  auto first = state.embed(model, views(texts));
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[0], (*first)[2]);
  EXPECT_NE((*first)[0], (*first)[1]);
  EXPECT_EQ(model.calls(), (std::vector<std::vector<std::string>>{{"same text", "other"}}));
  EXPECT_EQ(state.cache_size(), 2u);

  auto second = state.embed(model, views(texts));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(model.calls().size(), 1u);

  auto none = state.embed(model, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(model.calls().size(), 1u);
}

TEST(TasteEmbed, ChunksOf32InInputOrder) {
  TasteState state;
  FakeEmbedder model;
  auto texts = numbered("t", 70);
  // A cached text in the middle is not embedded again.
  ASSERT_TRUE(state.embed(model, {texts[40]}).ok());
  texts.push_back("t71");
  auto result = state.embed(model, views(texts));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->size(), 71u);
  EXPECT_EQ(model.batch_sizes(), (std::vector<std::size_t>{1, 32, 32, 6}));
  auto calls = model.calls();
  EXPECT_EQ(calls[1].front(), "t0");
  EXPECT_EQ(calls[2].front(), "t32");
  EXPECT_EQ(calls[3].back(), "t71");
  FakeEmbedder again;
  EXPECT_EQ((*result)[40], again.embed({"t40"}).value()[0]);
}

TEST(TasteEmbed, CapEmptiesTheCacheWhenAChunkWouldPassIt) {
  struct Case {
    std::size_t before, added, after;
  };
  for (Case c : {Case{19'990, 20, 20}, Case{19'990, 10, 20'000}}) {
    TasteState state;
    fill(state, c.before);
    FakeEmbedder model;
    ASSERT_TRUE(state.embed(model, views(numbered("new ", c.added))).ok());
    EXPECT_EQ(state.cache_size(), c.after) << c.before << " + " << c.added;
  }
}

TEST(TasteEmbed, CapCrossedMidCallKeepsTheCallsOwnVectors) {
  // The first chunk fits under the cap, the second empties the cache and
  // with it the first chunk's vectors; the call still answers every text.
  TasteState state;
  fill(state, 19'960);
  FakeEmbedder model;
  auto texts = numbered("new ", 64);
  auto result = state.embed(model, views(texts));
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->size(), 64u);
  FakeEmbedder reference;
  EXPECT_EQ((*result)[0], reference.embed({"new 0"}).value()[0]);
  EXPECT_EQ(state.cache_size(), 32u);

  // More distinct texts than the cache can ever hold.
  TasteState big;
  FakeEmbedder small(2);
  auto many = numbered("m", 20'100);
  auto all = big.embed(small, views(many));
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all->size(), many.size());
}

TEST(TasteEmbed, FailuresOfTheModel) {
  {
    TasteState state;
    FakeEmbedder model;
    model.drop_last();
    auto result = state.embed(model, views(numbered("x", 3)));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "embedding missing");
    EXPECT_EQ(state.cache_size(), 2u);
  }
  {
    // An error ends the call; what earlier chunks stored stays cached.
    TasteState state;
    FakeEmbedder model;
    auto texts = numbered("y", 40);
    int calls = 0;
    auto result = state.embed_with(
        [&](const std::vector<std::string_view>& batch) -> Result<std::vector<semantic::Vector>> {
          if (++calls == 2) return fail("model broke");
          return model.embed(batch);
        },
        views(texts));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "model broke");
    EXPECT_EQ(state.cache_size(), 32u);
  }
}

// With a run time the chunks run side by side: the first chunk waits for a
// second one to start, which only a parallel run can give. The result, the
// chunks and the cache are those of the serial run.
TEST(TasteEmbed, ChunksRunSideBySideOnThePool) {
  if (taste::usable_processors() < 2) GTEST_SKIP() << "one processor";
  Runtime runtime(Runtime::Options{2, 8});
  TasteState serial_state, state;
  FakeEmbedder serial_model, model;
  auto texts = numbered("p", 100);
  texts.push_back("p7");  // a repeat
  auto serial = serial_state.embed(serial_model, views(texts));
  ASSERT_TRUE(serial.ok());

  std::mutex mutex;
  std::condition_variable started;
  int entered = 0;
  bool overlapped = false;
  auto result = state.embed_with(
      [&](const std::vector<std::string_view>& batch) {
        std::unique_lock lock(mutex);
        ++entered;
        started.notify_all();
        // Still inside the first chunk when another one enters: they ran
        // side by side. The limit is a guard against a hang, not a timing.
        if (batch.front() == "p0") {
          overlapped = started.wait_for(lock, std::chrono::seconds(60), [&] { return entered >= 2; });
        }
        lock.unlock();
        return model.embed(batch);
      },
      views(texts), &runtime);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(*result, *serial);
  auto calls = model.calls();
  // In the serial order: by first text, "p0", "p32", "p64", "p96".
  std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) {
    return a.front().size() < b.front().size() || (a.front().size() == b.front().size() && a.front() < b.front());
  });
  EXPECT_EQ(calls, serial_model.calls());
  EXPECT_EQ(state.cache_size(), 100u);
}

// Whether the model returns its failure or throws it, the call ends with its
// text, and only the chunks before the failed one are stored.
TEST(TasteEmbed, AFailedChunkOnThePoolStoresOnlyTheChunksBeforeIt) {
  Runtime runtime(Runtime::Options{2, 8});
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "thrown" : "returned");
    TasteState state;
    FakeEmbedder model;
    auto texts = numbered("f", 128);
    auto result = state.embed_with(
        [&](const std::vector<std::string_view>& batch) -> Result<std::vector<semantic::Vector>> {
          if (batch.front() != "f32") return model.embed(batch);
          if (throws) throw std::runtime_error("model threw");
          return fail("model broke");
        },
        views(texts), &runtime);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), throws ? "model threw" : "model broke");
    EXPECT_EQ(state.cache_size(), 32u);
    // The first chunk is cached, the failed one is not.
    const std::size_t before = model.calls().size();
    ASSERT_TRUE(state.embed(model, {"f0", "f31"}).ok());
    EXPECT_EQ(model.calls().size(), before);
    ASSERT_TRUE(state.embed(model, {"f32"}).ok());
    EXPECT_EQ(model.calls().size(), before + 1);
  }
}

// Every job runs once, never more than `width` at once; and a pool with no
// thread to spare (the caller holds its only one) leaves the caller to do
// the work alone instead of waiting for help that cannot come.
TEST(RunInParallel, EachJobOnceAtMostWidthAtOnceAndNoWaitForAFullPool) {
  Runtime runtime(Runtime::Options{2, 8});
  std::vector<std::atomic<int>> ran(40);
  std::atomic<int> now{0}, most{0};
  taste::run_in_parallel(&runtime, 3, ran.size(), [&](std::size_t i) {
    const int in = ++now;
    int seen = most.load();
    while (in > seen && !most.compare_exchange_weak(seen, in)) {
    }
    ++ran[i];
    --now;
    return true;
  });
  for (const auto& r : ran) EXPECT_EQ(r.load(), 1);
  EXPECT_LE(most.load(), 3);

  Runtime single(Runtime::Options{2, 1});
  auto job = single.spawn_blocking([&single] {
    int done = 0;
    taste::run_in_parallel(&single, 4, 10, [&](std::size_t) { return ++done > 0; });
    return done;
  });
  auto joined = job.join();
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(*joined, 10);
}

// When no further helper can be started, the helpers already queued and the
// caller do every job, nothing is thrown, and a queued helper that only
// starts after the call has returned touches nothing of it.
TEST(RunInParallel, AHelperThatCannotStartLeavesTheWorkToTheOthers) {
  std::vector<std::function<void()>> queued;
  const taste::Spawn second_fails = [&](std::function<void()> helper) {
    if (!queued.empty()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    queued.push_back(std::move(helper));
  };
  std::vector<int> ran(10);
  const taste::Job job = [&](std::size_t i) { return ++ran[i] > 0; };
  EXPECT_NO_THROW(taste::run_in_parallel(second_fails, 4, ran.size(), job));
  EXPECT_EQ(ran, std::vector<int>(10, 1));
  ASSERT_EQ(queued.size(), 1u);
  queued.front()();
  EXPECT_EQ(ran, std::vector<int>(10, 1));
}

// A job's exception reaches the caller, once every job taken has ended.
TEST(RunInParallel, AJobsExceptionReachesTheCallerAfterTheOthersEnd) {
  Runtime runtime(Runtime::Options{2, 8});
  std::atomic<int> running{0};
  try {
    taste::run_in_parallel(&runtime, 3, 100, [&](std::size_t i) {
      ++running;
      if (i == 5) throw std::runtime_error("job 5 threw");
      --running;
      return true;
    });
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "job 5 threw");
    // Only the thrower is left counted as running: every other job ended.
    EXPECT_EQ(running.load(), 1);
  }
}

// Several calls at once on one state, over overlapping texts and across the
// cap: every call gets the model's vectors for its own texts.
TEST(TasteEmbed, ConcurrentCallsShareTheCache) {
  TasteState state;
  fill(state, 19'900);
  FakeEmbedder model;
  auto texts = numbered("shared ", 150);
  std::vector<std::thread> threads;
  std::vector<Result<std::vector<semantic::Vector>>> results(4, fail("not run"));
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::string_view> mine(texts.begin() + static_cast<std::ptrdiff_t>(t * 30),
                                         texts.begin() + static_cast<std::ptrdiff_t>(t * 30 + 60));
      results[t] = state.embed(model, mine);
    });
  }
  for (auto& th : threads) th.join();
  FakeEmbedder reference;
  for (std::size_t t = 0; t < 4; ++t) {
    ASSERT_TRUE(results[t].ok()) << results[t].error();
    ASSERT_EQ(results[t]->size(), 60u);
    EXPECT_EQ((*results[t])[0], reference.embed({texts[t * 30]}).value()[0]);
    EXPECT_EQ((*results[t])[59], reference.embed({texts[t * 30 + 59]}).value()[0]);
  }
  EXPECT_LE(state.cache_size(), taste::kCacheCapacity);
}

TEST(TasteEmbedder, KeepsTheFirstModelAndRetriesAfterAFailure) {
  TasteState state;
  int asked = 0;
  auto failing = [&]() -> Result<taste::EmbedderPtr> {
    ++asked;
    return fail("not downloaded");
  };
  auto got = state.embedder(failing);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "not downloaded");

  auto model = std::make_shared<FakeEmbedder>();
  auto giving = [&]() -> Result<taste::EmbedderPtr> {
    ++asked;
    return taste::EmbedderPtr(model);
  };
  auto first = state.embedder(giving);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->get(), model.get());
  // Kept: the source is not asked again, even when it would now fail.
  auto second = state.embedder(failing);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->get(), model.get());
  EXPECT_EQ(asked, 2);
  // Copies of the handle share the model.
  TasteState copy = state;
  EXPECT_EQ(copy.embedder(failing)->get(), model.get());
}

TEST(TasteEmbedder, BorrowsTheMatchersModelAndKeepsIt) {
  test::TempDir dir;
  auto matcher = semantic::SemanticState::create(dir.path());
  TasteState state;
  // No model files: the matcher's text, nothing kept.
  auto none = state.embedder(taste::model_source(matcher));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(),
            "The semantic watchlist's model isn't downloaded yet: turn on \"Also match by meaning\" in the Algo tab "
            "once.");

  auto loaded = std::make_shared<FakeEmbedder>();
  matcher->install_model(loaded);
  auto got = state.embedder(taste::model_source(matcher));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->get(), loaded.get());
  // Unloading the matcher's model leaves the taste model's.
  matcher->unload();
  EXPECT_FALSE(matcher->loaded());
  EXPECT_EQ(state.embedder(taste::model_source(matcher))->get(), loaded.get());
}

}  // namespace
}  // namespace tolvane
