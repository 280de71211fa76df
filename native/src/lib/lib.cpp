#include "lib/lib.hpp"

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "database/database.hpp"
#include "firehose/control.hpp"
#include "firehose/listener.hpp"
#include "shell/deep_link.hpp"
#include "lib/dispatcher.hpp"
#include "atp/login.hpp"
#include "shell/paths.hpp"
#include "semantic/state.hpp"
#include "share/share.hpp"
#include "storage/family.hpp"
#include "storage/vexa_keys.hpp"
#include "shell/gtk/shell.hpp"
#include "platform/url.hpp"
#include "taste/cache.hpp"

namespace tolvane {

namespace {

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;

struct ContextJob {
  const generated::ContextData* data;
  std::optional<Result<Context>> result;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->result = build_context(*job->data);
  if (!*job->result) std::fprintf(stderr, "the generated context is unusable: %s\n", job->result->error().c_str());
  return nullptr;
}

bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v != nullptr && value == v;
}

shell::Options options_from_environment() {
  shell::Options options;
  options.automation = env_is("TOLVANE_AUTOMATION", "1");
  options.startup_trace = env_is("TOLVANE_STARTUP_TRACE", "1");
  if (const char* suffix = std::getenv("TOLVANE_TEST_APP_ID_SUFFIX")) options.app_id_suffix = suffix;
  return options;
}

// Runs `job` on the blocking pool; `done` is called however it ends (an
// exception included: the handle then carries the failure).
template <class F>
auto spawn_then(const AppHandle& app, F job, std::function<void()> done) {
  return app.runtime().spawn_blocking([job = std::move(job), done = std::move(done)]() mutable {
    struct Notify {
      std::function<void()>& done;
      ~Notify() { done(); }
    } notify{done};
    return job();
  });
}

}  // namespace

// The heap of a program that runs all day on some fifty threads. glibc gives
// each busy thread a heap of its own (up to eight per core), and each keeps
// what its thread freed: two heaps hold the same work in less. And glibc
// raises its threshold for placing a large block in a mapping of its own
// whenever such a block is freed, after which the engine's large passing
// buffers (a checkpoint, a long answer) stay in the heap as holes; held at
// its starting value they go back to the system when freed. After 1,500
// ratings saved into a store of 100,000 the two together leave the process
// 70 MiB smaller.
//
// Both are set before the first thread starts, the threshold too, though
// the toolkit then maps and unmaps its large start-up blocks one by one:
// glibc reads these settings in every thread's malloc and free without a
// lock, so changing them later races with the threads already running.
void shape_heap() {
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

Result<Context> build_context_on_own_thread(const generated::ContextData& data) {
  ContextJob job{&data, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(err));
    std::exit(101);
  }
  pthread_setname_np(thread, "ctx-creation");
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

int run(const generated::ContextData& data, int argc, char** argv) {
  shape_heap();
  auto context = build_context_on_own_thread(data);
  if (!context) {
    std::fprintf(stderr, "creating the generated context failed (panicked during creation)\n");
    return 101;
  }
  // The store and the OAuth client are prepared on the blocking pool, each
  // on its own, while the window's page loads; the setup hook then waits for
  // both. They need nothing of each other, and a second start never gets
  // here.
  struct Pending {
    std::optional<JoinHandle<Result<PreparedStore>>> store;
    std::optional<JoinHandle<Result<std::shared_ptr<oauth::OAuth>>>> oauth;
  };
  auto pending = std::make_shared<Pending>();
  shell::Hooks hooks;
  hooks.beside_page = [pending](const AppHandle& app, std::function<void()> ready) {
    auto left = std::make_shared<std::atomic<int>>(2);
    auto one_done = [left, ready = std::move(ready)] {
      if (left->fetch_sub(1) == 1) ready();
    };
    pending->store = spawn_then(app, [app] { return prepare_store(app); }, one_done);
    pending->oauth = spawn_then(app, [app] { return open_oauth(app); }, one_done);
  };
  hooks.setup = [pending](const AppHandle& app) {
    if (!pending->store) return on_setup(app);
    auto store = std::exchange(pending->store, std::nullopt)->join();  // a failed job carries its fault's text
    auto client = std::exchange(pending->oauth, std::nullopt)->join();
    // The store's failure ends start-up first, as when the two run in turn.
    if (!store) return Status(fail(store.error()));
    if (!*store) return Status(fail(store->error()));
    if (!client) return Status(fail(client.error()));
    if (!*client) return Status(fail(client->error()));
    return finish_setup(app, PreparedData{std::move(**store), std::move(**client)});
  };
  hooks.invoke = handle_invoke;
  hooks.second_instance = on_second_instance;
  int status = shell::run(std::move(*context), std::move(hooks), options_from_environment(), argc, argv);
  // Nothing of the program's own runs after the window has closed: tasks
  // still running (a command, the listener) end with the process.
  std::fflush(nullptr);
  std::_Exit(status);
}

Result<PreparedStore> prepare_store(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return fail("No AppData dir: " + dir.error());
  if (auto made = paths::create_dir_all(*dir); !made) return fail(made.error());
  std::string db_path = (*dir / "tolvane.db").string();
  // A swap cut short must be put right before the engine opens the files; a
  // recovery that cannot finish leaves the database unopened rather than
  // letting a new, empty one be made beside its backup.
  if (auto recovered = storage::recover_interrupted_swap(db_path); !recovered) {
    return fail("Failed to open DB: " + recovered.error());
  }
  auto opened = database::open_db(db_path);
  if (!opened) return fail("Failed to open DB: " + opened.error());
  return PreparedStore{*dir, db_path, std::move(*opened)};
}

Result<std::shared_ptr<oauth::OAuth>> open_oauth(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return fail("No AppData dir: " + dir.error());
  return oauth::OAuth::create(*dir / "oauth");
}

Status on_setup(const AppHandle& app) {
  auto store = prepare_store(app);
  if (!store) return fail(store.error());
  auto client = open_oauth(app);
  if (!client) return fail(client.error());
  return finish_setup(app, PreparedData{std::move(*store), std::move(*client)});
}

Status finish_setup(const AppHandle& app, PreparedData prepared) {
  app.manage(std::make_shared<DbState>(std::move(prepared.store.db)));
  app.manage(std::make_shared<DbPath>(DbPath{prepared.store.db_path}));
  auto firehose_state = std::make_shared<firehose::FirehoseState>();
  app.manage(firehose_state);
  app.manage(std::make_shared<vexa::VexaKeyState>());
  app.manage(std::make_shared<vexa::PendingPush>());
  app.manage(std::make_shared<SharedLink>());
  // The matcher starts loading its model (when enabled) before it is
  // registered: the load job needs only the database.
  auto matcher = semantic::SemanticState::create(prepared.store.dir);
  matcher->init(app);
  app.manage(matcher);
  app.manage(std::make_shared<OAuthState>(std::move(prepared.oauth)));

  if (auto registered = deep_link::register_schemes(app); !registered) {
    std::fprintf(stderr, "[oauth] couldn't register the io.tolvane: link handler: %s\n", registered.error().c_str());
  }
  // The listener lives in the application's core, which it must not keep
  // alive itself: it holds a weak handle.
  app.listen(std::string(deep_link::kNewUrlEvent),
             [weak = app.downgrade()](const Json& payload) {
               if (auto strong = weak.upgrade()) on_deep_link_event(*strong, payload);
             });
  auto launch = deep_link::get_current(app);
  app.manage(std::make_shared<TasteState>());
  // The listener follows the feed for the whole run; the page turns it on.
  // The AppView that handles are looked up at can be replaced through the
  // environment (a local stand-in in the end-to-end tests).
  firehose::ListenerOptions listener_options;
  if (const char* appview = std::getenv("TOLVANE_APPVIEW_URL"); appview != nullptr && *appview != '\0') {
    listener_options.writer.appview_url = appview;
  }
  app.runtime().spawn([app, running = firehose_state->running, config = firehose_state->firehose_config,
                       reset = firehose_state->reset_cursor, options = std::move(listener_options)] {
    firehose::start_listener(app, running, config, reset, options);
  });
  if (launch) oauth::handle_urls(app, *launch);
  return {};
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>& /*argv*/, const std::string& /*cwd*/) {
  if (auto platform = app.platform()) platform->present_main_window();
}

void on_deep_link_event(const AppHandle& app, const Json& payload) {
  if (!payload.is_array()) return;
  std::vector<std::string> links;
  for (const auto& item : payload) {
    if (!item.is_string()) return;
    auto parsed = url::parse(item.get<std::string>());
    if (!parsed) return;
    links.push_back(parsed->href());
  }
  oauth::handle_urls(app, links);
}

}  // namespace tolvane
