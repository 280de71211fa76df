#pragma once
// The desktop keyring (Secret Service, through libsecret): one secret text
// per (service, account). Calls block on the session bus, and on a real
// desktop a locked keyring may prompt: never call these on the main thread.

#include <optional>
#include <string>

#include "platform/result.hpp"

namespace tolvane::keyring {

// The secret, nullopt when there is no such entry, or an error text when
// the keyring cannot be asked.
Result<std::optional<std::string>> read(const std::string& service, const std::string& account);
// Creates or replaces the entry.
Status write(const std::string& service, const std::string& account, const std::string& secret);
// Removes the entry; an entry that was not there is success.
Status remove(const std::string& service, const std::string& account);

}  // namespace tolvane::keyring
