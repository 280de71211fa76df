// Fetching the model from a model hub stand-in on 127.0.0.1 that can answer
// 404, cut a body short, send no length, redirect and stall.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "local_http_server.hpp"
#include "model_fixture.hpp"
#include "semantic/commands.hpp"
#include "semantic/download.hpp"
#include "test_app.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace tolvane;
using namespace tolvane::semantic;
using namespace tolvane::semantic::test;
using tolvane::test::HttpReply;
using tolvane::test::HttpRequest;
using tolvane::test::LocalHttpServer;

namespace {

struct Event {
  std::uint64_t downloaded;
  std::optional<std::uint64_t> total;
};

// Records the progress events an application sends.
struct Progress {
  // The listener keeps a bare pointer to this object, so it has to stay alive for as long as the
  // app may send events. Create it before the download starts, or early events are missed.
  explicit Progress(const AppHandle& app) {
    app.listen("semantic-download-progress", [this](const Json& payload) {
      std::lock_guard lock(mutex);
      EXPECT_EQ(payload.begin().key(), "downloaded");
      events.push_back({payload["downloaded"].get<std::uint64_t>(),
                        payload["total"].is_null() ? std::nullopt
                                                   : std::optional<std::uint64_t>(payload["total"].get<std::uint64_t>())});
    });
  }
  std::vector<Event> take() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<Event> events;
};

// Serves the files under /m/; `special` may answer a request otherwise.
struct Hub {
  std::map<std::string, std::string> files;
  std::function<std::optional<HttpReply>(const HttpRequest&)> special;
  // Declared after files and special so that it is built last and destroyed first: its handler
  // reads both through the captured pointer.
  LocalHttpServer server{[this](const HttpRequest& r) { return answer(r); }};

  // The method is not looked at, so a HEAD and a GET for one path get the same reply unless
  // special tells them apart. An empty result from special means the files decide.
  HttpReply answer(const HttpRequest& r) {
    if (special) {
      if (auto reply = special(r)) return *reply;
    }
    // Only the last part of the path picks the file: /m/config.json and /m/moved/config.json both
    // give config.json. The prefix test below then turns away paths outside /m/.
    const std::string name = r.path().substr(r.path().rfind('/') + 1);
    auto it = files.find(name);
    if (r.path().rfind("/m/", 0) != 0 || it == files.end()) return HttpReply::json(404, "{}");
    HttpReply reply;
    reply.body = it->second;
    return reply;
  }
  std::string base() const { return server.url("/m"); }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path());
    return out;
  }
};

std::map<std::string, std::string> fixture_files() {
  return {{"config.json", slurp(kModelFixture / "config.json")},
          {"tokenizer.json", slurp(kModelFixture / "tokenizer.json")},
          {"model.safetensors", slurp(kModelFixture / "model.safetensors")}};
}

}  // namespace

TEST(ModelDownload, FetchesWhatIsMissingThroughPartFilesWithSpacedProgress) {
  tolvane::test::TempDir tmp;
  tolvane::test::TestApp app{bare_app()};
  Progress progress(app);
  Hub hub;
  hub.files = fixture_files();
  hub.files["model.safetensors"] = std::string(1'500'000, 'w');  // large enough for several events
  const fs::path dir = tmp.path() / "models" / "m";
  fs::create_directories(dir);
  std::ofstream(dir / "tokenizer.json") << hub.files["tokenizer.json"];   // complete already
  // Bytes kept from this leftover, for example by appending to it, would make the content check
  // below fail.
  std::ofstream(dir / "config.json.part") << "left by an earlier failed run, longer than the file itself";

  ASSERT_TRUE(download_model(app, dir, hub.base()).ok());
  // All sizes are asked for before the first body is fetched, which lets the total be known from
  // the first event on. The tokenizer gets a HEAD but no GET, since it is already there in full.
  EXPECT_EQ(hub.log(), (std::vector<std::string>{"HEAD /m/config.json", "HEAD /m/tokenizer.json",
                                                 "HEAD /m/model.safetensors", "GET /m/config.json",
                                                 "GET /m/model.safetensors"}));
  for (const auto& [name, content] : hub.files) EXPECT_EQ(slurp(dir / name), content) << name;
  EXPECT_FALSE(fs::exists(dir / "config.json.part"));
  EXPECT_FALSE(fs::exists(dir / "model.safetensors.part"));

  const auto events = progress.take();
  // The total takes in the tokenizer although it is not fetched, and the last event must reach
  // that total, so files already present count as downloaded.
  const std::uint64_t total =
      hub.files["config.json"].size() + hub.files["tokenizer.json"].size() + hub.files["model.safetensors"].size();
  // The weights have room for two steps of just over 524,288 bytes, about 1,048,576 of the
  // 1,500,000, and the closing event makes three.
  ASSERT_GE(events.size(), 3u);
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].total, total);
    if (i > 0) EXPECT_GT(events[i].downloaded, events[i - 1].downloaded + 524'288);
  }
  EXPECT_EQ(events.back().downloaded, total);
  EXPECT_EQ(events.back().total, total);
}

TEST(ModelDownload, FailuresKeepWhatWasCompleteAndSaveNothingElse) {
  struct Case {
    const char* name;
    std::function<std::optional<HttpReply>(const HttpRequest&)> special;
    std::string error_start;  // "{base}" stands for the base link
    DownloadOptions options;
  };
  // Makes a special that replaces one method and path and leaves the rest to the files. The copies
  // taken by [=] are needed because the returned function outlives the arguments of on.
  auto on = [](std::string method, std::string path, HttpReply reply) {
    return [=](const HttpRequest& r) -> std::optional<HttpReply> {
      if (r.method == method && r.path() == path) return reply;
      return std::nullopt;
    };
  };
  HttpReply cut;
  cut.body = "partial";
  cut.announced_length = 100'000;
  HttpReply stall;
  stall.announced_length = 10;
  stall.stall_after_head = true;
  HttpReply not_modified;
  not_modified.status = 304;
  DownloadOptions quick;
  quick.stall_timeout = std::chrono::milliseconds(1000);
  // The four GET cases leave the HEAD requests to the files, so config.json is fetched before the
  // weights fail. The redirect case relies on the default options refusing plain http.
  const Case cases[] = {
      {"HEAD 404", on("HEAD", "/m/tokenizer.json", HttpReply::json(404, "{}")),
       "Download failed: {base}/tokenizer.json answered 404 Not Found - check the model download link.", {}},
      {"body cut short", on("GET", "/m/model.safetensors", cut), "Download failed: error sending request", {}},
      {"GET 304", on("GET", "/m/model.safetensors", not_modified),
       "Download failed: HTTP status (304 Not Modified) for url (", {}},
      {"GET 500", on("GET", "/m/model.safetensors", HttpReply::json(500, "oops")),
       "Download failed: HTTP status server error (500 Internal Server Error)", {}},
      {"redirect to plain http", on("HEAD", "/m/config.json", HttpReply::redirect(302, "/m/other")),
       "Download failed: error following redirect", {}},
      {"stalled body", on("GET", "/m/model.safetensors", stall), "Download failed: error sending request", quick},
  };
  for (const Case& c : cases) {
    tolvane::test::TempDir tmp;
    tolvane::test::TestApp app{bare_app()};
    Progress progress(app);
    Hub hub;
    hub.files = fixture_files();
    hub.special = c.special;
    const fs::path dir = tmp.path() / "d";
    auto result = download_model(app, dir, hub.base(), c.options);
    ASSERT_FALSE(result.ok()) << c.name;
    std::string want = c.error_start;
    if (auto at = want.find("{base}"); at != std::string::npos) want.replace(at, 6, hub.base());
    EXPECT_EQ(result.error().rfind(want, 0), 0u) << c.name << ": " << result.error();
    EXPECT_TRUE(fs::is_directory(dir)) << c.name;
    EXPECT_FALSE(fs::exists(dir / "model.safetensors")) << c.name;
    // Worked out from the case names, so renaming a case can change what is expected. "HEAD 404"
    // and "redirect to plain http" fail while sizes are still being asked for, so no config.json
    // and no progress may appear; the other four fail at the weights, after config.json is in
    // place.
    const bool fetched_before = std::string(c.name).rfind("HEAD", 0) != 0 && std::string(c.name).find("redirect") == std::string::npos;
    EXPECT_EQ(fs::exists(dir / "config.json"), fetched_before) << c.name;
    if (!fetched_before) EXPECT_TRUE(progress.take().empty()) << c.name;
    if (std::string(c.name) == "body cut short") EXPECT_TRUE(fs::exists(dir / "model.safetensors.part"));
  }
}

TEST(ModelDownload, NoLengthMeansNoTotalAndRedirectsFollowedWhereAllowed) {
  tolvane::test::TempDir tmp;
  tolvane::test::TestApp app{bare_app()};
  Progress progress(app);
  Hub hub;
  hub.files = fixture_files();
  hub.special = [&](const HttpRequest& r) -> std::optional<HttpReply> {
    // Neither branch looks at the method, so the HEAD and the GET for config.json are both
    // redirected and both come back without a length.
    if (r.path() == "/m/config.json") return HttpReply::redirect(302, "/m/moved/config.json");
    if (r.path() == "/m/moved/config.json") {
      HttpReply reply;
      reply.body = hub.files["config.json"];
      reply.no_length = true;
      return reply;
    }
    return std::nullopt;
  };
  DownloadOptions plain_http;  // the stand-in speaks plain HTTP only
  plain_http.https_redirects_only = false;
  ASSERT_TRUE(download_model(app, tmp.path(), hub.base(), plain_http).ok());
  EXPECT_EQ(slurp(tmp.path() / "config.json"), hub.files["config.json"]);
  const auto events = progress.take();
  ASSERT_FALSE(events.empty());
  // The other two files do announce their lengths, but one unknown length is enough to leave the
  // total empty in every event.
  for (const Event& e : events) EXPECT_EQ(e.total, std::nullopt);
}

TEST(SemanticEnable, DownloadsLoadsAndRefusesASecondDownloadMeanwhile) {
  tolvane::test::TempDir tmp;
  tolvane::test::TestApp app{bare_app()};
  Progress progress(app);
  Hub hub;
  hub.files = fixture_files();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> reached;
  hub.special = [&](const HttpRequest& r) -> std::optional<HttpReply> {
    if (r.method == "GET" && r.path() == "/m/model.safetensors") {
      // A promise can be set only once, so this handler allows for a single GET of the weights. It
      // tells the test that the download is under way, then holds the reply until release is set.
      reached.set_value();
      released.wait();
    }
    return std::nullopt;
  };
  // Made once just to learn where model_dir() lies, then made again below so that the settings
  // written in between are read.
  auto state = SemanticState::create(tmp.path());
  fs::create_directories(state->model_dir());
  // The link is read from the settings file as it is; the page could only
  // have stored an https one.
  std::ofstream(state->model_dir() / "semantic.json")
      << R"({"enabled":false,"threshold":0.18,"model_url":")" << hub.base() << R"("})";
  state = SemanticState::create(tmp.path());

  // launch::async makes sure of a thread of its own. A deferred call would not start before
  // first.get(), and the wait for reached would never end.
  auto first = std::async(std::launch::async, [&] { return semantic_enable(app, state); });
  reached.get_future().wait();
  EXPECT_TRUE(semantic_status(*state).downloading);
  auto second = semantic_enable(app, state);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "The model is already downloading.");
  // Has to come before first.get(): the first call cannot finish while the server holds back the
  // weights.
  release.set_value();
  auto status = first.get();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(status->enabled && status->downloaded && status->loaded);
  EXPECT_FALSE(status->downloading);
  EXPECT_FALSE(progress.take().empty());
}
