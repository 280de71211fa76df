#pragma once
// The application handle: what the setup hook, the commands and their tasks
// reach the shell through. A copyable handle to one shared core that holds the
// identity, the state registry, the run time, the event listeners and the
// deep-link state, plus the window-system services the shell plugs in.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/invoke.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "shell/state_registry.hpp"

namespace tolvane {

struct AppIdentity {
  std::string name;        // product name
  std::string version;
  std::string identifier;  // names the data directory and the URL scheme
};

// Window-system services, implemented by the GTK layer (and by fakes in
// tests). Each may be called from any thread unless it says otherwise.
class ShellPlatform {
 public:
  virtual ~ShellPlatform() = default;
  // Hands an event to the listeners of the page in the window.
  virtual void deliver_event(const std::string& event, const std::string& payload_json) = 0;
  // Opens a link (or a local folder) with the desktop's default handler,
  // without waiting for it.
  virtual Status open_with_default(const std::string& uri) = 0;
  // Main thread only.
  virtual Status write_clipboard_text(const std::string& text) = 0;
  // Un-minimises the main window and gives it the input focus.
  virtual void present_main_window() = 0;
  // Read-only questions about the main window ("title", "is_focused", ...);
  // main thread only. nullopt for a question it does not know.
  virtual std::optional<Json> window_query(std::string_view what) = 0;
};

using EventCallback = std::function<void(const Json& payload)>;
using ListenerId = std::uint64_t;

// Event names: letters, digits, '-', '/', ':' and '_', not empty.
bool valid_event_name(std::string_view name);

class AppCore;
class WeakAppHandle;

class AppHandle {
 public:
  // A new application core; the platform can be attached later, once the
  // window exists.
  static AppHandle create(AppIdentity identity, std::vector<std::string> deep_link_schemes,
                          Runtime::Options runtime_options = {});

  // A handle that does not keep the core alive, for callbacks that the core
  // itself holds.
  WeakAppHandle downgrade() const;

  const AppIdentity& identity() const;
  Runtime& runtime() const;
  StateRegistry& states() const;

  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return states().manage(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return states().get<T>();
  }

  // Sends an event to native listeners (called at once, on this thread) and
  // to the page. Fails only when the name is not a valid event name.
  Status emit(std::string_view event, const Json& payload) const;
  // An event that a script of the page emitted: it reaches the page's
  // listeners only, never native ones.
  Status emit_from_page(std::string_view event, const Json& payload) const;
  ListenerId listen(std::string event, EventCallback callback) const;
  void unlisten(ListenerId id) const;

  // The opener: opens the link in the default browser without waiting.
  Status open_url(const std::string& url) const;

  // The per-user application data directory of the identifier.
  Result<std::filesystem::path> app_data_dir() const;

  void set_platform(std::shared_ptr<ShellPlatform> platform) const;
  // Null until the window system is up.
  std::shared_ptr<ShellPlatform> platform() const;

  // Deep-link state: the configured schemes and the current link list.
  const std::vector<std::string>& deep_link_schemes() const;
  void set_current_links(std::vector<std::string> links) const;
  std::optional<std::vector<std::string>> current_links() const;

 private:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  friend class WeakAppHandle;
  std::shared_ptr<AppCore> core_;
};

class WeakAppHandle {
 public:
  std::optional<AppHandle> upgrade() const;

 private:
  friend class AppHandle;
  std::weak_ptr<AppCore> core_;
};

}  // namespace tolvane
