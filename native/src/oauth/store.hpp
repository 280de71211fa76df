#pragma once
// The OAuth client's persistent store: its sessions, the pending
// authorization request and the current session, held whole in memory and
// written after every change to session.json (without any secret) and to
// one keyring entry (the secret members only, as compact JSON).

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace tolvane::oauth {

using Record = nlohmann::ordered_json;
using CurrentPair = std::pair<std::string, std::string>;  // DID, session id

// The members of a record that never reach a plain file.
inline constexpr std::string_view kSessionSecrets[] = {"dpop_key", "iss", "sub", "aud", "scope",
                                                       "refresh_token", "access_token", "token_type", "expires_at"};
inline constexpr std::string_view kPendingSecrets[] = {"pkce_verifier", "dpop_key"};

struct StoreFile {
  std::map<std::string, Record> sessions;  // "{did}/{session id}"
  std::map<std::string, Record> pending;   // OAuth state; at most one
  std::optional<CurrentPair> current;
};

// Where the secret members live between runs. The default is the desktop
// keyring entry io.tolvane.oauth / store_secrets; tests may put a failing
// one in its place for faults a real keyring cannot be made to produce.
struct SecretSlot {
  std::function<Result<std::optional<std::string>>()> read;
  std::function<Status(const std::string&)> write;
  std::function<Status()> remove;

  static SecretSlot keyring();
};

std::string session_key(std::string_view did, std::string_view session_id);

// The file's text without secrets, and the secret members' JSON text.
std::string file_text(const StoreFile& store);
std::string secrets_text(const StoreFile& store);
// Reads session.json's text; any error makes it unreadable.
Result<StoreFile> read_file_text(std::string_view text);

class FileAuthStore {
 public:
  // Never fails: an unreadable file or keyring entry gives an empty store.
  // Secrets that an older file still holds move into the keyring here.
  static std::shared_ptr<FileAuthStore> open(const std::filesystem::path& folder,
                                             SecretSlot secrets = SecretSlot::keyring());

  const std::filesystem::path& path() const { return path_; }

  // Errors: "I/O error: {}", "serialization error: {}", and a keyring that
  // refuses the secrets (the file is then left as it was, so nothing
  // secret that it still holds is lost).
  Status update(const std::function<void(StoreFile&)>& change);

  std::optional<Record> get_session(std::string_view did, std::string_view session_id) const;
  Status store_session(const Record& record);
  Status remove_session(std::string_view did, std::string_view session_id);
  std::optional<Record> get_pending(std::string_view state) const;
  // Drops every earlier pending request first.
  Status store_pending(std::string_view state, const Record& record);
  Status remove_pending(std::string_view state);

  std::optional<CurrentPair> current() const;
  Status set_current(std::optional<CurrentPair> pair);
  Status clear();

  // A copy of everything, for tests and diagnostics of the store itself.
  StoreFile snapshot() const;

 private:
  FileAuthStore(std::filesystem::path path, SecretSlot secrets) : path_(std::move(path)), secrets_(std::move(secrets)) {}
  Status save();  // with mutex_ held

  std::filesystem::path path_;
  SecretSlot secrets_;
  mutable std::mutex mutex_;
  StoreFile file_;
};

}  // namespace tolvane::oauth
