// Publishing and pulling through the account client beside the same
// requests made straight through libcurl ("Curl" rows), against one local
// server in the same run, so that the client's overhead shows as the ratio
// of neighbouring rows. The pull is split into its listing (10 pages of 100
// records) and the saving of the 1,000 records, into a fresh store and into
// one that already holds them.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "atp/commands.hpp"
#include "atp/xrpc.hpp"
#include "local_http_server.hpp"
#include "test_support.hpp"

using namespace tolvane;

namespace {

std::string page_body(int page) {
  std::string records;
  for (int i = 0; i < 100; ++i) {
    int n = page * 100 + i;
    if (i) records += ",";
    records += R"({"uri":"at://did:plc:bench/io.tolvane.rating/r)" + std::to_string(n) +
               R"(","cid":"bafyreib2rxk3rh6kzwq","value":{"$type":"io.tolvane.rating","url":"https://www.example.com/item/)" +
               std::to_string(n) +
               R"(/","enjoyment":4,"tags":["music","long read"],"reviewText":"A fine page.",)"
               R"("createdAt":"2026-12-15T17:22:58.123+00:00","isExplicitReview":false}})";
  }
  std::string cursor = page < 9 ? R"(,"cursor":"c)" + std::to_string(page + 1) + "\"" : "";
  return R"({"records":[)" + records + "]" + cursor + "}";
}

// One server for every benchmark: createRecord and ten listing pages.
test::LocalHttpServer& server() {
  static test::LocalHttpServer s([](const test::HttpRequest& req) {
    if (req.path().ends_with("createRecord"))
      return test::HttpReply::json(200, R"({"uri":"at://did:plc:bench/io.tolvane.rating/3kabc","cid":"bafy"})");
    static const std::vector<std::string> pages = [] {
      std::vector<std::string> p;
      for (int i = 0; i < 10; ++i) p.push_back(page_body(i));
      return p;
    }();
    auto at = req.target.find("&cursor=c");
    int page = at == std::string::npos ? 0 : std::stoi(req.target.substr(at + 9));
    return test::HttpReply::json(200, pages.at(static_cast<std::size_t>(page)));
  });
  return s;
}

const atp::PostRatingParams kParams{"https://www.example.com/a", 4, {"music"}, std::string("Good."), false};

atp::AtpSession session() { return {"did:plc:bench", "bench.test", "access-token", "refresh-token", server().url()}; }

size_t keep(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The floor: one libcurl easy handle per request, the body read whole.
std::string curl_request(const std::string& url, const std::string* post_body) {
  std::string body;
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Authorization: Bearer access-token");
  if (post_body) headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (post_body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return body;
}

void BM_Publish(benchmark::State& state) {
  auto s = session();
  for (auto _ : state) {
    auto uri = atp::post_record(s, kParams);
    if (!uri) state.SkipWithError(uri.error().c_str());
    benchmark::DoNotOptimize(uri);
  }
}
BENCHMARK(BM_Publish)->Unit(benchmark::kMicrosecond);

void BM_Publish_Curl(benchmark::State& state) {
  const std::string url = server().url("/xrpc/com.atproto.repo.createRecord");
  for (auto _ : state) {
    // The same body, built as the client builds it.
    nlohmann::json body{{"repo", "did:plc:bench"}, {"collection", "io.tolvane.rating"},
                        {"record", atp::rating_record(kParams)}};
    std::string text = body.dump();
    benchmark::DoNotOptimize(curl_request(url, &text));
  }
}
BENCHMARK(BM_Publish_Curl)->Unit(benchmark::kMicrosecond);

void BM_Pull1000_Listing(benchmark::State& state) {
  for (auto _ : state) {
    auto all = atp::list_ratings(server().url(), "did:plc:bench", std::string("access-token"));
    if (!all || all->size() != 1000) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_Pull1000_Listing)->Unit(benchmark::kMillisecond);

void BM_Pull1000_Listing_Curl(benchmark::State& state) {
  const std::string base =
      server().url("/xrpc/com.atproto.repo.listRecords?repo=did:plc:bench&collection=io.tolvane.rating&limit=100");
  for (auto _ : state) {
    for (int page = 0; page < 10; ++page)
      benchmark::DoNotOptimize(curl_request(page ? base + "&cursor=c" + std::to_string(page) : base, nullptr));
  }
}
BENCHMARK(BM_Pull1000_Listing_Curl)->Unit(benchmark::kMillisecond);

// The listing and its floor taken in turns within each iteration, so that
// a shared machine's changing load falls on both alike: "ratio" is the
// listing's time over the floor's.
void BM_Pull1000_Listing_VsCurl(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const std::string base =
      server().url("/xrpc/com.atproto.repo.listRecords?repo=did:plc:bench&collection=io.tolvane.rating&limit=100");
  clock::duration ours{}, floor{};
  for (auto _ : state) {
    auto t0 = clock::now();
    {
      auto all = atp::list_ratings(server().url(), "did:plc:bench", std::string("access-token"));
      if (!all || all->size() != 1000) state.SkipWithError("listing failed");
      benchmark::DoNotOptimize(all);
    }
    auto t1 = clock::now();
    for (int page = 0; page < 10; ++page)
      benchmark::DoNotOptimize(curl_request(page ? base + "&cursor=c" + std::to_string(page) : base, nullptr));
    auto t2 = clock::now();
    ours += t1 - t0;
    floor += t2 - t1;
  }
  auto ms = [&](clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["ours_ms"] = ms(ours);
  state.counters["curl_ms"] = ms(floor);
  state.counters["ratio"] = ms(ours) / ms(floor);
}
BENCHMARK(BM_Pull1000_Listing_VsCurl)->Unit(benchmark::kMillisecond);

// Reading one listing page of 100 records, beside nlohmann's own parser
// reading the same text (no checks, no records made).
void BM_ListPage_Read(benchmark::State& state) {
  const std::string body = page_body(0);
  for (auto _ : state) benchmark::DoNotOptimize(atp::read_list_response(body));
}
BENCHMARK(BM_ListPage_Read)->Unit(benchmark::kMicrosecond);

void BM_ListPage_Read_Nlohmann(benchmark::State& state) {
  const std::string body = page_body(0);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body));
}
BENCHMARK(BM_ListPage_Read_Nlohmann)->Unit(benchmark::kMicrosecond);

// Saving what a pull of 1,000 records brings through the pull's own code
// (its lines go to /dev/null), into a fresh store each time.
void BM_Pull1000_Saving(benchmark::State& state) {
  auto listed = atp::list_ratings(server().url(), "did:plc:bench", std::nullopt);
  FILE* devnull = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<test::TempDir>();
    auto db = std::make_unique<DbState>(database::open_db(dir->file("b.db")).value());
    auto records = *listed;
    state.ResumeTiming();
    atp::save_pulled(*db, session(), std::move(records), devnull, devnull);
    state.PauseTiming();
    db.reset();
    dir.reset();
    state.ResumeTiming();
  }
  std::fclose(devnull);
}
BENCHMARK(BM_Pull1000_Saving)->Unit(benchmark::kMillisecond);

// The same pull again into the store that holds it: every record merges.
void BM_Pull1000_Saving_Again(benchmark::State& state) {
  auto listed = atp::list_ratings(server().url(), "did:plc:bench", std::nullopt);
  FILE* devnull = std::fopen("/dev/null", "w");
  test::TempDir dir;
  DbState db(database::open_db(dir.file("b.db")).value());
  atp::save_pulled(db, session(), *listed, devnull, devnull);
  for (auto _ : state) {
    state.PauseTiming();
    auto records = *listed;
    state.ResumeTiming();
    atp::save_pulled(db, session(), std::move(records), devnull, devnull);
  }
  std::fclose(devnull);
}
BENCHMARK(BM_Pull1000_Saving_Again)->Unit(benchmark::kMillisecond);

}  // namespace
