#pragma once
// The main window: a GTK window holding the webview that serves the page from
// the embedded files over the tolvane:// scheme, carries the script bridge and
// keeps the page on its own origin. It is also the window-system half of the
// application handle (ShellPlatform).

#include <memory>

#include "shell/app.hpp"
#include "shell/app_config.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/shell.hpp"

typedef struct _GtkApplication GtkApplication;

namespace tolvane::shell {

class MainWindow final : public ShellPlatform {
 public:
  // Creates the window, shows it and starts loading the page.
  static std::shared_ptr<MainWindow> create(GtkApplication* application, const Context& context,
                                            const AppHandle& app, const Options& options,
                                            bridge::InvokeHandler invoke);
  ~MainWindow() override;

  // Destroys the window (when start-up fails after it was created).
  void destroy();
  // Lets the page's messages through, those that waited first. Until then
  // (the setup has not run) they are held.
  void open_bridge();

  void deliver_event(const std::string& event, const std::string& payload_json) override;
  Status open_with_default(const std::string& uri) override;
  Status write_clipboard_text(const std::string& text) override;
  void present_main_window() override;
  std::optional<Json> window_query(std::string_view what) override;

  struct Impl;

 private:
  explicit MainWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::shell
