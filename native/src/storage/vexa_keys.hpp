#pragma once
// The sync's account state on this device: the sync key (in memory and in
// the desktop keyring), the service's API key (keyring only), the account's
// key-derivation salt (APP_CONFIG, so it travels with the database) and the
// sealed archive prepared for the next upload.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "database/database.hpp"
#include "platform/result.hpp"
#include "shell/invoke.hpp"
#include "storage/crypto.hpp"

namespace tolvane::vexa {

inline constexpr const char* kKeyringService = "io.tolvane.vexa";
inline constexpr const char* kSyncKeyAccount = "encryption_key";
inline constexpr const char* kApiKeyAccount = "api_key";
// Only read to move a value that an older database holds into the keyring.
inline constexpr std::string_view kApiKeyConfig = "vexa_api_key";
inline constexpr std::string_view kSaltConfig = "vexa_kdf_salt";

// The sync key. The keyring is asked at most once per run; after that (or
// after a set or clear) the memory copy is the answer.
class VexaKeyState {
 public:
  VexaKeyState() = default;
  ~VexaKeyState();
  VexaKeyState(const VexaKeyState&) = delete;
  VexaKeyState& operator=(const VexaKeyState&) = delete;

  std::optional<crypto::Key> get();
  // Keeps the key for this run and writes it to the keyring; a keyring that
  // cannot take it only costs an unlock at the next start.
  void set(const crypto::Key& key);
  // Forgets the key; the keyring's error when its entry could not be
  // deleted (the key would then unlock this device again at the next start).
  Status clear();

 private:
  std::mutex checked_mutex_;  // taken before key_mutex_
  bool keyring_checked_ = false;
  std::mutex key_mutex_;
  std::optional<crypto::Key> cached_key_;
};

// The sealed archive waiting for `vexa_push`; memory only.
class PendingPush {
 public:
  void put(std::string sealed);
  std::optional<std::string> take();
  void clear() { (void)take(); }

 private:
  std::mutex mutex_;
  std::optional<std::string> sealed_;
};

// The API key: the keyring's entry, or a value an older database keeps in
// APP_CONFIG (moved into the keyring on the way).
// "database is busy", "Paste your Tolvane Vexa API key first."
Result<std::string> read_api_key(DbState& state);
// Stored trimmed in the keyring; the APP_CONFIG value is cleared.
Status vexa_set_api_key(DbState& state, std::string_view api_key);
Status save_salt(DbState& state, const std::string& salt_hex);

// {has_api_key, unlocked}, from local state only.
Result<Json> vexa_get_status(DbState& state, VexaKeyState& keys);

}  // namespace tolvane::vexa
