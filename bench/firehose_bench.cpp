// The listener's hot path and its writer.
//
// Reading: Jetstream messages read and judged by the capture rules on one
// core, over a generated corpus shaped like the real feed (mean about 480
// bytes; a few per cent carry links, facets or embeds; some deletes and
// identity events), beside plain DOM parsing of the same corpus with
// nlohmann-json. Goal: at least 200,000 events a second.
//
// Writing: captures stored per second by the writer (existence check plus
// rating write, handle from the cache) beside the store's own rating write.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/database.hpp"
#include "database/ratings.hpp"
#include "firehose/jetstream.hpp"
#include "firehose/rules.hpp"
#include "firehose/writer.hpp"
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

}  // namespace
