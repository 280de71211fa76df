// The listener's hot path and its writer.
//
// Reading: Jetstream messages read and judged by the capture rules on one
// core, over a generated corpus shaped like the real feed (mean about 480
// bytes; a few per cent carry links, facets or embeds; some deletes and
// identity events), beside plain DOM parsing of the same corpus with
// nlohmann-json. Goal: at least 200,000 events a second.
//
// Writing: captures stored per second by the writer (existence check plus
// rating write, handle from the cache) beside the store's own rating write;
// the writer task at the speed of the feed: into a store of 100,000
// ratings beside the same rows written in one transaction by the store's
// batch write (goal: 1,000 a second); the same beside the page's reads
// (goals: a read at most 0.5 s slower than on the idle store at the 99th
// percentile, at least 500 captures a second); with every author new
// against a profile stand-in that answers in 20 ms beside the look-ups
// alone (goal: 200 a second) and one that answers in 60 ms (goal: 100 a
// second); and the delay of other authors' captures while one author's
// look-up hangs (goal: at most one look-up limit, 10 s).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/database.hpp"
#include "database/queries.hpp"
#include "database/ratings.hpp"
#include "firehose/jetstream.hpp"
#include "firehose/rules.hpp"
#include "firehose/writer.hpp"
#include "links/links.hpp"
#include "fresh_process.hpp"
#include "local_http_server.hpp"
#include "store_fixture.hpp"

namespace {

using namespace tolvane;
using namespace tolvane::firehose;

const char* const kWords[] = {"the",   "a",     "today", "really", "think", "new",   "music", "video", "love",
                              "just",  "people", "good", "time",   "what",  "world", "make",  "still", "night",
                              "café",  "über",  "naïve", "ça",     "日本",  "😀",    "news",  "fox",   "game"};
const char* const kLinks[] = {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "https://youtu.be/abcdEFGhijk?si=x",
                              "https://en.wikipedia.org/wiki/Jetstream", "https://news.example.com/2024/story",
                              "https://open.spotify.com/track/4cOdK2wGLETKBW3PvgPWqT",
                              "https://www.reddit.com/r/programming/comments/abc/x/"};

std::string did_of(std::mt19937& rng) {
  static const char* alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string did = "did:plc:";
  for (int i = 0; i < 24; ++i) did += alphabet[rng() % 32];
  return did;
}

std::string text_of(std::mt19937& rng, int words) {
  std::string t;
  for (int i = 0; i < words; ++i) {
    if (i) t += ' ';
    t += kWords[rng() % (sizeof kWords / sizeof *kWords)];
  }
  if (rng() % 10 == 0) t += "\\n\\\"quoted\\\"";
  return t;
}

// One feed event as Jetstream writes it.
std::string event(std::mt19937& rng, std::int64_t time_us) {
  const std::string did = did_of(rng);
  const unsigned kind = rng() % 100;
  if (kind < 2) {
    return R"({"did":")" + did + R"(","time_us":)" + std::to_string(time_us) +
           R"(,"kind":"identity","identity":{"did":")" + did +
           R"(","handle":"someone.bsky.social","seq":1409752997,"time":"2024-09-05T06:11:04.870Z"}})";
  }
  std::string head = R"({"did":")" + did + R"(","time_us":)" + std::to_string(time_us) +
                     R"(,"kind":"commit","commit":{"rev":"3l3qo2vutsw2b","operation":")";
  if (kind < 6) {
    return head + R"(delete","collection":"app.bsky.feed.post","rkey":"3l3qo2vuowo2b"}})";
  }
  std::string text = text_of(rng, 4 + static_cast<int>(rng() % 20));
  std::string record = R"({"$type":"app.bsky.feed.post","createdAt":"2024-09-09T19:46:02.102Z","langs":["en"],)";
  if (rng() % 8 == 0) {
    record += R"("reply":{"parent":{"cid":"bafyreibs4i3kqizqbe3ta5s5b4dnxhcfyxqjjyl7bqtbp7jvcdqhgnhkqq","uri":"at://)" +
              did + R"(/app.bsky.feed.post/3l3qo2vuowo2b"},"root":{"cid":"bafyreibs4i3kqizqbe3ta5s5b4dnxhcfyxqjjyl7)"
              R"(bqtbp7jvcdqhgnhkqq","uri":"at://)" + did + R"(/app.bsky.feed.post/3l3qo2vuowo2b"}},)";
  }
  const unsigned extra = rng() % 100;
  const std::string link = kLinks[rng() % (sizeof kLinks / sizeof *kLinks)];
  if (extra < 4) {
    text += " " + link;
    record += R"("facets":[{"features":[{"$type":"app.bsky.richtext.facet#link","uri":")" + link +
              R"("}],"index":{"byteEnd":120,"byteStart":80}}],)";
  } else if (extra < 7) {
    record += R"("embed":{"$type":"app.bsky.embed.external","external":{"description":"A page","thumb":{"$type":)"
              R"("blob","ref":{"$link":"bafkreih"},"mimeType":"image/jpeg","size":123},"title":"Title","uri":")" +
              link + R"("}},)";
  } else if (extra < 12) {
    record += R"("embed":{"$type":"app.bsky.embed.images","images":[{"alt":"","aspectRatio":{"height":1,"width":1},)"
              R"("image":{"$type":"blob","ref":{"$link":"bafkreih"},"mimeType":"image/jpeg","size":1234}}]},)";
  }
  record += R"("text":")" + text + R"("})";
  return head + R"(create","collection":"app.bsky.feed.post","rkey":"3l3qo2vutsw2b","record":)" + record +
         R"(,"cid":"bafyreiclp443lavogvhj3d2ob2cxbfuscni2k5jk7bebjzg7khl3esabwq"}})";
}

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> events = [] {
    std::mt19937 rng(20240909);
    std::vector<std::string> out;
    std::int64_t t = 1'725'911'162'000'000;
    std::size_t bytes = 0;
    for (int i = 0; i < 20'000; ++i) {
      out.push_back(event(rng, t += 500));
      bytes += out.back().size();
    }
    std::fprintf(stderr, "[firehose bench] corpus: %zu events, mean %zu bytes\n", out.size(), bytes / out.size());
    return out;
  }();
  return events;
}

Caches bench_caches() {
  Caches caches;
  caches.subscribed = {"did:plc:aaaaaaaaaaaaaaaaaaaaaaaa", "did:plc:bbbbbbbbbbbbbbbbbbbbbbbb"};
  caches.watchlist_terms = {"jetstream", "owl", "rust*"};
  caches.people = {"did:plc:cccccccccccccccccccccccc"};
  caches.cohort_urls = {"example.org/x"};
  return caches;
}

void BM_FirehoseReadAndRules(benchmark::State& state) {
  const auto& events = corpus();
  const Caches caches = bench_caches();
  const FirehoseConfig config;  // the start-up flags: subscribed, rated, watchlist
  std::int64_t kept = 0, bytes = 0;
  for (auto _ : state) {
    for (const auto& e : events) {
      auto m = read_message(e);
      if (!m) {
        state.SkipWithError("a corpus event did not read");
        return;
      }
      if (m->commit && m->commit->record) {
        Decision d = decide(*m, *m->commit->record, config, caches, true, 0);
        kept += d.rule != Rule::None;
      }
      bytes += static_cast<std::int64_t>(e.size());
    }
  }
  benchmark::DoNotOptimize(kept);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_FirehoseReadAndRules)->Unit(benchmark::kMillisecond);

// The floor: a whole DOM of every event with nlohmann-json, nothing else.
void BM_FirehoseNlohmannDom(benchmark::State& state) {
  const auto& events = corpus();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& e : events) {
      auto doc = nlohmann::json::parse(e);
      benchmark::DoNotOptimize(doc);
      bytes += static_cast<std::int64_t>(e.size());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_FirehoseNlohmannDom)->Unit(benchmark::kMillisecond);

// --- the writer ------------------------------------------------------------------

struct Quiet {
  Quiet() : saved(dup(1)) {
    std::fflush(stdout);
    std::freopen("/dev/null", "w", stdout);
  }
  ~Quiet() {
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
  int saved;
};

const bench::FixtureShape kWriteShape{.ratings = 10'000, .people = 1000, .links = 10'000};

CaptureTask capture(int i) {
  return CaptureTask{"did:plc:author" + std::to_string(i % 50), "https://youtu.be/v" + std::to_string(i),
                     "a post that links a video", 1'700'000'000 + i};
}

void BM_CaptureWriter(benchmark::State& state) {
  bench::FixtureCopy copy(bench::fixture_store(kWriteShape));
  auto app = AppHandle::create({"Tolvane", "0.1.0", "io.tolvane.bench"}, {}, {1});
  {
    Quiet quiet;
    auto opened = database::open_db(copy.path());
    if (!opened) return state.SkipWithError(opened.error().c_str());
    app.manage(std::make_shared<DbState>(std::move(*opened)));
  }
  HandleCache cache;
  for (int i = 0; i < 50; ++i) cache.put("did:plc:author" + std::to_string(i), "author.example");
  WriterOptions options;
  options.appview_url = "http://127.0.0.1:9";  // never asked: every handle is cached
  int i = 0;
  Quiet quiet;
  for (auto _ : state) store_capture(app, capture(i++), cache, options);
  state.SetItemsProcessed(state.iterations());
  app.runtime().shutdown();
}
BENCHMARK(BM_CaptureWriter)->Unit(benchmark::kMillisecond)->Iterations(300)->UseRealTime();

// The floor: the store's own write of the same ratings.
void BM_CaptureSaveRating(benchmark::State& state) {
  bench::FixtureCopy copy(bench::fixture_store(kWriteShape));
  std::optional<OpenDb> opened;
  {
    Quiet quiet;
    auto o = database::open_db(copy.path());
    if (!o) return state.SkipWithError(o.error().c_str());
    opened.emplace(std::move(*o));
  }
  int i = 0;
  for (auto _ : state) {
    CaptureTask t = capture(i++);
    RatingData d;
    d.id = t.did + ":youtube.com/watch?v=v" + std::to_string(i - 1);
    d.handle = "author.example";
    d.enjoyment = 10;
    d.time = t.time;
    d.tags = {"firehose-auto"};
    d.post_text = t.text;
    auto r = database::save_rating(opened->conn, std::move(d));
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptureSaveRating)->Unit(benchmark::kMillisecond)->Iterations(300)->UseRealTime();

// --- the writer task ------------------------------------------------------------

using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

const bench::FixtureShape kSustainedShape{.ratings = 100'000, .people = 1000, .links = 100'000};

// A store copy opened under an application, as the program holds it.
struct WriterStore {
  explicit WriterStore(const bench::FixtureShape& shape) : copy(bench::fixture_store(shape)) {
    Quiet quiet;
    auto opened = database::open_db(copy.path());
    if (!opened) throw std::runtime_error(opened.error());
    db = std::make_shared<DbState>(std::move(*opened));
    app.manage(db);
  }
  ~WriterStore() { app.runtime().shutdown(); }

  bench::FixtureCopy copy;
  AppHandle app = AppHandle::create({"Tolvane", "0.1.0", "io.tolvane.bench"}, {}, {4});
  std::shared_ptr<DbState> db;
};

struct WriterFigures {
  double seconds = 0;             // from the first send to the writer's end
  double longest_wait_ms = 0;     // the longest a read command took, waiting for the store included
  std::vector<double> reads_ms;   // every read command's time, from asking to its answer
};

// A read command of the page: by default one that only waits for the store.
using ReadCommand = std::function<void(GraphConnection&)>;

// Runs the writer task over the captures, sent as fast as it takes them,
// while a read command asks for the store every few milliseconds.
WriterFigures run_writer(WriterStore& store, std::vector<CaptureTask> tasks, std::shared_ptr<HandleCache> cache,
                         WriterOptions options,
                         const std::function<void(std::size_t, SteadyClock::time_point)>& on_sent = {},
                         const ReadCommand& read = {}) {
  WriterFigures figures;
  auto queue = std::make_shared<CaptureQueue>(kCaptureQueueCapacity);
  auto done = std::make_shared<std::atomic<bool>>(false);
  Quiet quiet;
  const auto start = SteadyClock::now();
  store.app.runtime().spawn([app = store.app, queue, cache, options, done] {
    save_captures(app, queue, cache, options);
    done->store(true);
  });
  std::thread reader([&] {
    while (!done->load()) {
      const auto asked = SteadyClock::now();
      store.db->with_conn([&](GraphConnection& conn) {
        if (read) read(conn);
        return true;
      });
      const double took = std::chrono::duration<double, std::milli>(SteadyClock::now() - asked).count();
      figures.reads_ms.push_back(took);
      figures.longest_wait_ms = std::max(figures.longest_wait_ms, took);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  {
    CaptureSender sender(queue);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      sender.send(std::move(tasks[i]));
      if (on_sent) on_sent(i, SteadyClock::now());
    }
  }
  while (!done->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  figures.seconds = seconds_since(start);
  reader.join();
  return figures;
}

// The value below which the given share of the samples lie.
double percentile(std::vector<double> samples, double share) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(share * double(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
}

std::vector<CaptureTask> new_captures(int n, int authors, const std::string& prefix) {
  std::vector<CaptureTask> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    out.push_back(CaptureTask{prefix + std::to_string(i % authors), "https://youtu.be/new" + std::to_string(i),
                              "a post that links a video", 1'800'000'000 + i, {}});
  }
  return out;
}

std::shared_ptr<HandleCache> cached_handles(int authors, const std::string& prefix) {
  auto cache = std::make_shared<HandleCache>();
  for (int i = 0; i < authors; ++i) cache->put(prefix + std::to_string(i), "author.example");
  return cache;
}

constexpr int kSustainedCaptures = 5000;

// The writer at its own pace into 100,000 ratings, handles cached; the
// argument is the batch bound.
void BM_CaptureWriterSustained(benchmark::State& state) {
  const auto bound = static_cast<std::size_t>(state.range(0));
  const int n = bound == 1 ? 300 : kSustainedCaptures;
  double longest = 0;
  for (auto _ : state) {
    WriterStore store(kSustainedShape);
    WriterOptions options;
    options.appview_url = "http://127.0.0.1:9";  // never asked: every handle is cached
    options.batch = bound;
    auto figures = run_writer(store, new_captures(n, 500, "did:plc:author"), cached_handles(500, "did:plc:author"),
                              options);
    state.SetIterationTime(figures.seconds);
    longest = std::max(longest, figures.longest_wait_ms);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["read_wait_max_ms"] = longest;
}
BENCHMARK(BM_CaptureWriterSustained)->Arg(1)->Arg(100)->Arg(250)->Arg(500)->Arg(1000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The floor: the same rows written by the store's batch write in one
// transaction.
void BM_CaptureWriterSustainedFloor(benchmark::State& state) {
  for (auto _ : state) {
    WriterStore store(kSustainedShape);
    std::vector<RatingData> ratings;
    for (const auto& t : new_captures(kSustainedCaptures, 500, "did:plc:author")) {
      RatingData r;
      r.id = t.did + ":" + minimize_link(t.url);
      r.handle = "author.example";
      r.enjoyment = 10;
      r.time = t.time;
      r.tags = {"firehose-auto"};
      r.post_text = t.text;
      ratings.push_back(std::move(r));
    }
    const auto start = SteadyClock::now();
    store.db->with_conn([&](GraphConnection& conn) { return database::save_ratings(conn, std::move(ratings)); });
    state.SetIterationTime(seconds_since(start));
  }
  state.SetItemsProcessed(state.iterations() * kSustainedCaptures);
}
BENCHMARK(BM_CaptureWriterSustainedFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The page beside the writer: the newest five ratings asked for again and
// again while the writer stores cached authors' captures as fast as it can
// into 100,000 ratings, beside the same read on the idle store (the floor,
// measured first in the same run). Goal: a read takes at most 0.5 s longer
// than idle (99th percentile), and the writer keeps at least 500 captures a
// second.
void BM_CaptureWriterBesideReads(benchmark::State& state) {
  constexpr int kCaptures = 10'000;
  for (auto _ : state) {
    // In a process with the program's heap: the engine's commits allocate
    // and free large blocks, whose cost depends on those settings.
    auto figures = bench::in_fresh_process([]() -> std::vector<double> {
      const ReadCommand newest_five = [](GraphConnection& conn) {
        auto posts = database::get_all_posts(conn, 5);
        if (!posts || posts->size() != 5) throw std::runtime_error("the read failed");
      };
      WriterStore store(kSustainedShape);
      std::vector<double> idle;
      for (int i = 0; i < 40; ++i) {
        const auto asked = SteadyClock::now();
        store.db->with_conn([&](GraphConnection& conn) { return newest_five(conn), true; });
        idle.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - asked).count());
      }
      WriterOptions options;
      options.appview_url = "http://127.0.0.1:9";  // never asked: every handle is cached
      auto busy = run_writer(store, new_captures(kCaptures, 500, "did:plc:author"),
                             cached_handles(500, "did:plc:author"), options, {}, newest_five);
      return {busy.seconds,
              percentile(idle, 0.5),
              percentile(idle, 0.99),
              percentile(busy.reads_ms, 0.5),
              percentile(busy.reads_ms, 0.99),
              percentile(busy.reads_ms, 0.95),
              busy.longest_wait_ms,
              double(busy.reads_ms.size())};
    });
    if (!figures || figures->size() != 8) return state.SkipWithError("the measuring process failed");
    const auto& f = *figures;
    state.SetIterationTime(f[0]);
    state.counters["captures_per_s"] = kCaptures / f[0];
    state.counters["idle_read_ms"] = f[1];
    state.counters["idle_read_p99_ms"] = f[2];
    state.counters["read_p50_ms"] = f[3];
    state.counters["read_p99_ms"] = f[4];
    state.counters["read_max_ms"] = f[6];
    state.counters["p99_beyond_idle_ms"] = f[4] - f[1];
    state.counters["read_p95_ms"] = f[5];
    state.counters["reads"] = f[7];
  }
  state.SetItemsProcessed(state.iterations() * kCaptures);
}
BENCHMARK(BM_CaptureWriterBesideReads)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr int kNewAuthors = 2000;

// A profile stand-in on 127.0.0.1 that answers after `delay` and, as the
// AppView does, keeps the connection open.
test::LocalHttpServer slow_profiles(std::chrono::milliseconds delay = std::chrono::milliseconds(20)) {
  return test::LocalHttpServer([delay](const test::HttpRequest&) {
    auto reply = test::HttpReply::json(200, R"({"handle":"someone.example"})");
    reply.delay = delay;
    reply.keep_alive = true;
    return reply;
  });
}

// Every capture by a new author, the stand-in answering in the argument's
// milliseconds.
void BM_CaptureWriterNewAuthors(benchmark::State& state) {
  for (auto _ : state) {
    auto profiles = slow_profiles(std::chrono::milliseconds(state.range(0)));
    WriterStore store(kWriteShape);
    WriterOptions options;
    options.appview_url = profiles.url();
    auto figures = run_writer(store, new_captures(kNewAuthors, kNewAuthors, "did:plc:new"),
                              std::make_shared<HandleCache>(), options);
    state.SetIterationTime(figures.seconds);
  }
  state.SetItemsProcessed(state.iterations() * kNewAuthors);
}
BENCHMARK(BM_CaptureWriterNewAuthors)->Arg(20)->Arg(60)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The floor: the same look-ups alone, as many at a time as the writer runs.
void BM_CaptureWriterNewAuthorsFloor(benchmark::State& state) {
  for (auto _ : state) {
    auto profiles = slow_profiles();
    const std::string url = profiles.url();
    std::atomic<int> next{0};
    const auto start = SteadyClock::now();
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < kLookupsInFlight; ++w) {
      workers.emplace_back([&] {
        for (int i; (i = next++) < kNewAuthors;) {
          benchmark::DoNotOptimize(resolve_handle("did:plc:new" + std::to_string(i), url, LookupLimits{}));
        }
      });
    }
    for (auto& w : workers) w.join();
    state.SetIterationTime(seconds_since(start));
  }
  state.SetItemsProcessed(state.iterations() * kNewAuthors);
}
BENCHMARK(BM_CaptureWriterNewAuthorsFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Captures of other authors (handles cached) between those of one author
// whose look-up never answers within its limit (the program's limits);
// the figure is the longest any other author's capture waited from its
// send to its storing. The argument says whether the hanging author is
// there at all (0: the floor, the same other captures alone).
void BM_CaptureWriterHangingAuthor(benchmark::State& state) {
  const bool hanging = state.range(0) != 0;
  constexpr int kOthers = 1000;
  double longest = 0;
  for (auto _ : state) {
    test::LocalHttpServer profiles([](const test::HttpRequest&) {
      auto reply = test::HttpReply::json(200, R"({"handle":"late.example"})");
      reply.delay = std::chrono::hours(1);  // until the server stops
      return reply;
    });
    WriterStore store(kWriteShape);
    WriterOptions options;
    options.appview_url = profiles.url();
    std::vector<CaptureTask> tasks;
    std::vector<std::size_t> other_index;  // task index of the k-th other capture
    auto others = new_captures(kOthers, 100, "did:plc:other");
    for (int i = 0; i < kOthers; ++i) {
      if (hanging) {
        tasks.push_back(CaptureTask{"did:plc:hanging", "https://youtu.be/hang" + std::to_string(i), "x",
                                    1'800'000'000 + i, {}});
      }
      other_index.push_back(tasks.size());
      tasks.push_back(others[static_cast<std::size_t>(i)]);
    }
    std::vector<SteadyClock::time_point> sent(tasks.size()), stored;
    std::mutex m;
    std::atomic<bool> watching{true};
    // Others are stored in their queue order: the k-th one is stored when
    // the count of others first reaches k + 1.
    std::thread watcher([&] {
      std::int64_t seen = 0;
      while (watching.load() && seen < kOthers) {
        std::int64_t n = seen;
        store.db->with_conn([&](GraphConnection& conn) {
          auto rows = database::run(conn, "MATCH (r:RATING) WHERE r.ratingId STARTS WITH 'did:plc:other' RETURN count(r)");
          if (rows && !rows->empty()) n = cell::integer(rows->front().front());
          return true;
        });
        const auto now = SteadyClock::now();
        {
          std::lock_guard lock(m);
          while (static_cast<std::int64_t>(stored.size()) < n) stored.push_back(now);
        }
        seen = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    run_writer(store, std::move(tasks), cached_handles(100, "did:plc:other"), options,
               [&](std::size_t i, SteadyClock::time_point at) { sent[i] = at; });
    watching.store(false);
    watcher.join();
    for (std::size_t k = 0; k < stored.size(); ++k) {
      longest = std::max(longest, std::chrono::duration<double>(stored[k] - sent[other_index[k]]).count());
    }
    if (stored.size() != static_cast<std::size_t>(kOthers)) state.SkipWithError("not every capture was seen stored");
    state.SetIterationTime(longest);
  }
  state.counters["longest_delay_s"] = longest;
}
BENCHMARK(BM_CaptureWriterHangingAuthor)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
