// The GTK application: one instance per desktop session through
// GApplication's name on the session bus. The first start owns the name,
// creates the window and runs the setup hook; a later start hands its
// command line and working directory to the first one and ends with the
// status that the first one answers (0).

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "shell/deep_link.hpp"
#include "shell/gtk/shell.hpp"
#include "shell/gtk/window.hpp"

namespace tolvane::shell {

namespace {

struct Session {
  Session(GApplication* a, Context c, Hooks h, Options o, AppHandle handle)
      : application(a), context(std::move(c)), hooks(std::move(h)), options(std::move(o)), app(std::move(handle)) {}

  GApplication* application;
  Context context;
  Hooks hooks;
  Options options;
  AppHandle app;
  std::shared_ptr<MainWindow> window = nullptr;
  bool started = false;
  bool set_up = false;
  // Second starts that arrived while the setup was pending: their links are
  // announced once the setup listens for them.
  std::vector<std::pair<std::vector<std::string>, std::string>> early_second_starts;
  int exit_status = 0;
};

std::vector<std::string> arguments_of(GApplicationCommandLine* command_line, const Options& options) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  // WebDriver starts the program with an argument of its own.
  if (options.automation && args.size() > 1) {
    args.erase(std::remove(args.begin() + 1, args.end(), std::string("--automation")), args.end());
  }
  return args;
}

// The deep-link plugin sees the arguments first; its event reaches the login
// code before the window comes to the front.
void second_start(Session& s, const std::vector<std::string>& args, const std::string& cwd) {
  deep_link::handle_command_line(s.app, args);
  s.hooks.second_instance(s.app, args, cwd);
}

// Runs the setup hook; the page's messages flow from then on. A failed
// setup ends the program without leaving the window behind.
void run_setup(Session& s) {
  if (auto done = s.hooks.setup(s.app); !done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    std::fflush(stderr);
    s.exit_status = 1;
    s.window->destroy();
    g_application_quit(s.application);
    return;
  }
  s.set_up = true;
  s.window->open_bridge();
  for (auto& [args, cwd] : std::exchange(s.early_second_starts, {})) second_start(s, args, cwd);
}

// The program's own start: the deep-link plugin reads the launch link, the
// window appears and starts loading its page, the work that needs no window
// starts beside that load, and the setup hook runs once that work is ready.
// That work waits for the window: while the window is built, the main thread
// is busy with the toolkit and the web view, in the same heap and address
// space; while the page loads, it mostly waits for the web view's processes.
void start(Session& s, const std::vector<std::string>& args) {
  s.started = true;
  deep_link::handle_command_line(s.app, args);
  // The application stays up while the setup is pending.
  g_application_hold(s.application);
  auto ready = [&s] {
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          auto& session = *static_cast<Session*>(data);
          run_setup(session);
          g_application_release(session.application);
          return G_SOURCE_REMOVE;
        },
        &s);
  };
  s.window = MainWindow::create(GTK_APPLICATION(s.application), s.context, s.app, s.options, s.hooks.invoke);
  s.app.set_platform(s.window);
  if (s.hooks.beside_page) {
    s.hooks.beside_page(s.app, ready);
  } else {
    ready();
  }
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto& s = *static_cast<Session*>(data);
  auto args = arguments_of(command_line, s.options);
  if (!g_application_command_line_get_is_remote(command_line) && !s.started) {
    start(s, args);
    return s.exit_status;
  }
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  if (s.set_up) {
    second_start(s, args, cwd ? cwd : "");
  } else {
    s.early_second_starts.emplace_back(std::move(args), cwd ? cwd : "");
  }
  return 0;
}

}  // namespace

int run(Context context, Hooks hooks, Options options, int argc, char** argv) {
  std::string app_id = context.config.identity.identifier + options.app_id_suffix;
  if (!g_application_id_is_valid(app_id.c_str())) {
    std::fprintf(stderr, "building the application failed: %s is not a valid application id\n", app_id.c_str());
    return 1;
  }
  AppHandle app = AppHandle::create(context.config.identity, context.config.deep_link_schemes);
  GtkApplication* application = gtk_application_new(app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  Session session(G_APPLICATION(application), std::move(context), std::move(hooks), std::move(options), app);
  g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), &session);
  int status = g_application_run(G_APPLICATION(application), argc, argv);
  if (session.exit_status != 0) status = session.exit_status;
  // The application object and the session stay alive: tasks may still hold
  // the handle, and the process ends right after this.
  return status;
}

}  // namespace tolvane::shell
