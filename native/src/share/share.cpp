/*
 * Moves a link into and out of the slot under the slot's mutex, so two takers never get the same
 * one.
 */
#include "share/share.hpp"

#include <utility>

namespace tolvane::share {

std::optional<std::string> take_shared_link(SharedLink& slot) {
  std::lock_guard lock(slot.mutex);
  return std::exchange(slot.link, std::nullopt);
}

void store_shared_link(SharedLink& slot, std::string link) {
  std::lock_guard lock(slot.mutex);
  slot.link = std::move(link);
}

}  // namespace tolvane::share
