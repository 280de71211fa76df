#pragma once
// The shared-link slot: a link handed to the program by a share source,
// waiting for the page to take it. The program has no share source of its
// own, so the slot stays empty unless one is added.

#include <mutex>
#include <optional>
#include <string>

namespace tolvane {

struct SharedLink {
  std::mutex mutex;
  std::optional<std::string> link;
};

namespace share {

// Takes the link out of the slot in one step under its lock, leaving it
// empty; nullopt when it was empty.
std::optional<std::string> take_shared_link(SharedLink& slot);

// Stores a link, replacing one that nobody took yet.
void store_shared_link(SharedLink& slot, std::string link);

}  // namespace share
}  // namespace tolvane
