#pragma once
// The shell's registry of shared state objects: at most one object per type,
// registered at start-up and looked up by type for every command.

#include <memory>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace tolvane {

class StateRegistry {
 public:
  // Registers the object for its type. A second registration of a type keeps
  // the first object and drops the new one (false).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    return objects_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The object registered for T, or null when there is none.
  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace tolvane
