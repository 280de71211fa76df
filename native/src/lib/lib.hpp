#pragma once
// Start-up and the wiring of the shell: `run` builds the generated context,
// the application and its single window, and hands the main thread to the
// event loop; `on_setup` prepares the data directory, the database and the
// shared state objects; the second-start and deep-link callbacks bring the
// window to the front and hand io.tolvane: links to the login code.

#include <filesystem>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/app_config.hpp"
#include "database/database.hpp"
#include "oauth/client.hpp"
#include "platform/result.hpp"

namespace tolvane {

// The program's heap settings (glibc's), which `run` makes first. Only
// before the process's first thread starts: glibc reads them unlocked.
void shape_heap();

// The program. Returns only when start-up failed; after a normal run the
// process ends with the event loop (exit status of the loop).
int run(const generated::ContextData& data, int argc, char** argv);

// The setup hook, run once on the main thread after the window exists:
// prepare_store and open_oauth, then finish_setup. Errors carry the whole
// message that ends start-up ("No AppData dir: ...", "Failed to open DB: ...").
Status on_setup(const AppHandle& app);

// The parts of the setup that need nothing of the window, which the program
// runs on the blocking pool while the window's page loads, each on its own:
// the store (the data directory, created with its parents; an interrupted
// swap put right; the database opened in it) and the OAuth client on the
// directory's "oauth" folder (whose store reads the keyring, which never runs
// on the main thread).
struct PreparedStore {
  std::filesystem::path dir;
  std::string db_path;
  OpenDb db;
};
Result<PreparedStore> prepare_store(const AppHandle& app);
Result<std::shared_ptr<oauth::OAuth>> open_oauth(const AppHandle& app);

struct PreparedData {
  PreparedStore store;
  std::shared_ptr<oauth::OAuth> oauth;
};

// The rest: the state objects, the link handler's registration, the deep-link
// listener and the links that launched the program.
Status finish_setup(const AppHandle& app, PreparedData prepared);

// A second start of the program: un-minimises and focuses the window.
void on_second_instance(const AppHandle& app, const std::vector<std::string>& argv, const std::string& cwd);

// "deep-link://new-url": the payload's links, as link texts, to the login code.
void on_deep_link_event(const AppHandle& app, const Json& payload);

// Builds the context on a thread of its own with an 8 MiB stack. A failure
// inside the thread is written to standard error there; the result is then
// the failure's text.
Result<Context> build_context_on_own_thread(const generated::ContextData& data);

}  // namespace tolvane
