#pragma once
// The desktop shell: a GTK application with one window and one webview that
// shows the page from the embedded files, runs the script bridge, and keeps
// the program to a single instance per desktop session (a second start hands
// its command line to the running one over the session bus and ends).
//
// This header names no GTK or WebKit type, so that only the shell's own
// sources include those large headers.

#include <functional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/app_config.hpp"
#include "shell/invoke.hpp"
#include "platform/result.hpp"

namespace tolvane::shell {

struct Hooks {
  // Runs once, on the main thread, in the first instance only, right after
  // the window has been created and has started loading its page. It starts
  // work that the setup needs (and that needs no window) and calls `ready`
  // from any thread when that is done; the setup runs after that, the event
  // loop turning meanwhile.
  std::function<void(const AppHandle&, std::function<void()> ready)> beside_page;
  // Runs once, on the main thread, after the window exists (and after
  // beside_page's work is ready). An error ends the program: its text is
  // written to standard error as it is. Until it has run, the page's
  // messages wait.
  std::function<Status(const AppHandle&)> setup;
  // Takes every command of the page whose name does not begin with "plugin:".
  std::function<bool(const AppHandle&, Invocation&)> invoke;
  // A second start's argument list and working directory, after the deep-link
  // plugin has seen the arguments.
  std::function<void(const AppHandle&, const std::vector<std::string>&, const std::string&)> second_instance;
};

// Settings for tests and benchmarks; the program's users never set them.
struct Options {
  // WebDriver may drive the window (and its "--automation" argument is not
  // part of the program's command line).
  bool automation = false;
  // Appended to the application id on the session bus, so that parallel
  // tests each have their own single instance.
  std::string app_id_suffix;
  // Writes "[shell] first command answered" when the first command is answered.
  bool startup_trace = false;
};

// Builds the application and runs its event loop on the calling thread until
// the window closes; the process's exit status.
int run(Context context, Hooks hooks, Options options, int argc, char** argv);

}  // namespace tolvane::shell
