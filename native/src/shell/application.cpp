// The GTK application: one instance per desktop session through
// GApplication's name on the session bus. The first start owns the name,
// creates the window and runs the setup hook; a later start hands its
// command line and working directory to the first one and ends with the
// status that the first one answers (0).

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>

#include "deep_link.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"

namespace tolvane::shell {

namespace {

struct Session {
  Context context;
  Hooks hooks;
  Options options;
  AppHandle app;
  std::shared_ptr<MainWindow> window;
  bool started = false;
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

// The program's own start: the deep-link plugin reads the launch link, the
// window appears and the setup hook runs. A failed setup ends the program
// without leaving the window behind.
void start(GApplication* application, Session& s, const std::vector<std::string>& args) {
  s.started = true;
  deep_link::handle_command_line(s.app, args);
  if (s.hooks.before_window) s.hooks.before_window(s.app);
  s.window = MainWindow::create(GTK_APPLICATION(application), s.context, s.app, s.options, s.hooks.invoke);
  s.app.set_platform(s.window);
  if (auto ready = s.hooks.setup(s.app); !ready) {
    std::fprintf(stderr, "%s\n", ready.error().c_str());
    std::fflush(stderr);
    s.exit_status = 1;
    s.window->destroy();
    g_application_quit(application);
  }
}

int on_command_line(GApplication* application, GApplicationCommandLine* command_line, gpointer data) {
  auto& s = *static_cast<Session*>(data);
  auto args = arguments_of(command_line, s.options);
  if (!g_application_command_line_get_is_remote(command_line) && !s.started) {
    start(application, s, args);
    return s.exit_status;
  }
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  // The deep-link plugin sees the arguments first; its event reaches the
  // login code before the window comes to the front.
  deep_link::handle_command_line(s.app, args);
  s.hooks.second_instance(s.app, args, cwd ? cwd : "");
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
  Session session{std::move(context), std::move(hooks), std::move(options), app, nullptr, false, 0};

  GtkApplication* application = gtk_application_new(app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), &session);
  int status = g_application_run(G_APPLICATION(application), argc, argv);
  if (session.exit_status != 0) status = session.exit_status;
  // The application object and the session stay alive: tasks may still hold
  // the handle, and the process ends right after this.
  return status;
}

}  // namespace tolvane::shell
