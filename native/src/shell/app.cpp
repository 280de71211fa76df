/*
 * Keeps the shared state behind the copyable handles and passes events to native listeners and the
 * page. Handles hold the core by shared pointer, so it lives as long as the last strong handle;
 * weak ones must be upgraded before use. The platform, the listeners and the links each have their
 * own mutex, held only to copy or change the data, and listeners and platform services are called
 * after it is released.
 */
#include "shell/app.hpp"

#include <algorithm>
#include <cctype>

#include "shell/paths.hpp"

namespace tolvane {

class AppCore {
 public:
  AppCore(AppIdentity id, std::vector<std::string> schemes, Runtime::Options options)
      : identity(std::move(id)), deep_link_schemes(std::move(schemes)), runtime(options) {}

  const AppIdentity identity;
  const std::vector<std::string> deep_link_schemes;
  StateRegistry states;
  // Declared after `states`, so it is destroyed before the registry is.
  Runtime runtime;

  std::mutex platform_mutex;
  std::shared_ptr<ShellPlatform> platform;

  struct Listener {
    ListenerId id;
    std::string event;
    // Shared, so a callback copied out by `emit` stays alive even if it is unlistened before its
    // turn.
    std::shared_ptr<EventCallback> callback;
  };
  std::mutex listeners_mutex;
  std::vector<Listener> listeners;
  ListenerId next_listener = 1;

  std::mutex links_mutex;
  std::optional<std::vector<std::string>> current_links;
};

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    // The cast matters: passing a negative char to isalnum is undefined behaviour, and bytes of
    // UTF-8 text can be negative.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

AppHandle AppHandle::create(AppIdentity identity, std::vector<std::string> deep_link_schemes,
                            Runtime::Options runtime_options) {
  return AppHandle(std::make_shared<AppCore>(std::move(identity), std::move(deep_link_schemes),
                                             runtime_options));
}

WeakAppHandle AppHandle::downgrade() const {
  WeakAppHandle weak;
  weak.core_ = core_;
  return weak;
}

std::optional<AppHandle> WeakAppHandle::upgrade() const {
  // The lock tests and takes ownership in one step, so the core cannot vanish between the check
  // and the use.
  if (auto core = core_.lock()) return AppHandle(std::move(core));
  return std::nullopt;
}

const AppIdentity& AppHandle::identity() const { return core_->identity; }
Runtime& AppHandle::runtime() const { return core_->runtime; }
StateRegistry& AppHandle::states() const { return core_->states; }

Status AppHandle::emit(std::string_view event, const Json& payload) const {
  if (!valid_event_name(event)) {
    return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  // Copy the callbacks out so that a listener may listen or unlisten.
  std::vector<std::shared_ptr<EventCallback>> callbacks;
  {
    std::lock_guard lock(core_->listeners_mutex);
    for (const auto& l : core_->listeners) {
      if (l.event == event) callbacks.push_back(l.callback);
    }
  }
  // Runs without the lock, in the order of registration. A listener removed after the copy is
  // still called for this event, and one added meanwhile first hears the next event.
  for (const auto& cb : callbacks) (*cb)(payload);
  // Native listeners have finished by now. With no platform attached the page part is skipped and
  // the call still succeeds.
  if (auto p = platform()) p->deliver_event(std::string(event), to_json_text(payload));
  return {};
}

Status AppHandle::emit_from_page(std::string_view event, const Json& payload) const {
  if (!valid_event_name(event)) {
    return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  if (auto p = platform()) p->deliver_event(std::string(event), to_json_text(payload));
  return {};
}

ListenerId AppHandle::listen(std::string event, EventCallback callback) const {
  std::lock_guard lock(core_->listeners_mutex);
  ListenerId id = core_->next_listener++;
  core_->listeners.push_back({id, std::move(event), std::make_shared<EventCallback>(std::move(callback))});
  return id;
}

void AppHandle::unlisten(ListenerId id) const {
  std::lock_guard lock(core_->listeners_mutex);
  // An unknown id, or one already removed, matches nothing and is harmless, since ids count up and
  // are not handed out again.
  std::erase_if(core_->listeners, [id](const AppCore::Listener& l) { return l.id == id; });
}

Status AppHandle::open_url(const std::string& url) const {
  // The local pointer keeps the platform alive through the call, even if `set_platform` replaces
  // it on another thread.
  auto p = platform();
  if (!p) return fail("the window system is not ready");
  return p->open_with_default(url);
}

Result<std::filesystem::path> AppHandle::app_data_dir() const {
  return paths::app_data_dir(core_->identity.identifier);
}

void AppHandle::set_platform(std::shared_ptr<ShellPlatform> platform) const {
  std::lock_guard lock(core_->platform_mutex);
  core_->platform = std::move(platform);
}

std::shared_ptr<ShellPlatform> AppHandle::platform() const {
  std::lock_guard lock(core_->platform_mutex);
  return core_->platform;
}

const std::vector<std::string>& AppHandle::deep_link_schemes() const { return core_->deep_link_schemes; }

void AppHandle::set_current_links(std::vector<std::string> links) const {
  std::lock_guard lock(core_->links_mutex);
  core_->current_links = std::move(links);
}

std::optional<std::vector<std::string>> AppHandle::current_links() const {
  std::lock_guard lock(core_->links_mutex);
  // Returns a copy, so the caller can use it without the lock. It is nullopt until links are first
  // set, which differs from an empty list.
  return core_->current_links;
}

}  // namespace tolvane
