/*
 * Keeps the account's secrets and the upload waiting to be sent. VexaKeyState holds the sync key
 * in memory, backed by the desktop keyring, with one mutex for whether the keyring was asked and
 * another for the key itself. The API key is not cached here: each read asks the keyring first and
 * falls back to the database settings. Functions that take a DbState do their database work inside
 * with_conn and report busy when it does not run.
 */
#include "storage/vexa_keys.hpp"

#include <cctype>

#include "platform/keyring.hpp"
#include "platform/white_space.hpp"

namespace tolvane::vexa {

namespace {

constexpr const char* kBusy = "database is busy";
constexpr const char* kNoApiKey = "Paste your Tolvane Vexa API key first.";

// The keyring's API key when it holds a non-empty one.
std::optional<std::string> keyring_api_key() {
  // A failed read, a missing entry and an empty one all count as no key, so the callers go on to
  // the database settings.
  auto stored = keyring::read(kKeyringService, kApiKeyAccount);
  if (!stored || !*stored || (*stored)->empty()) return std::nullopt;
  return **stored;
}

}  // namespace

VexaKeyState::~VexaKeyState() {
  if (cached_key_) crypto::wipe(cached_key_->data(), cached_key_->size());
}

std::optional<crypto::Key> VexaKeyState::get() {
  {
    // Held through the keyring read, so a second caller waits for the first one's answer instead
    // of finding the cache still empty.
    std::lock_guard checked(checked_mutex_);
    if (!keyring_checked_) {
      auto stored = keyring::read(kKeyringService, kSyncKeyAccount);
      if (stored && *stored) {
        auto bytes = crypto::from_hex(**stored);
        // An entry that is not hex of exactly kKeyBytes bytes is ignored, which leaves the state
        // locked.
        if (bytes && bytes->size() == crypto::kKeyBytes) {
          crypto::Key key;
          std::copy(bytes->begin(), bytes->end(), key.begin());
          crypto::wipe(bytes->data(), bytes->size());
          std::lock_guard cached(key_mutex_);
          cached_key_ = key;
          crypto::wipe(key.data(), key.size());
        }
        crypto::wipe((*stored)->data(), (*stored)->size());
      }
      // Set after a failed or empty read too: later calls return no key until set() supplies one.
      keyring_checked_ = true;
    }
  }
  std::lock_guard cached(key_mutex_);
  return cached_key_;
}

void VexaKeyState::set(const crypto::Key& key) {
  {
    // Waits for a get() still reading the keyring, so the older key it loads is overwritten below
    // and cannot replace the new one.
    std::lock_guard checked(checked_mutex_);
    keyring_checked_ = true;
  }
  {
    std::lock_guard cached(key_mutex_);
    cached_key_ = key;
  }
  std::string hex = crypto::to_hex(key.data(), key.size());
  (void)keyring::write(kKeyringService, kSyncKeyAccount, hex);
  crypto::wipe(hex.data(), hex.size());
}

Status VexaKeyState::clear() {
  {
    std::lock_guard checked(checked_mutex_);
    keyring_checked_ = true;
  }
  {
    std::lock_guard cached(key_mutex_);
    if (cached_key_) crypto::wipe(cached_key_->data(), cached_key_->size());
    cached_key_.reset();
  }
  return keyring::remove(kKeyringService, kSyncKeyAccount);
}

void PendingPush::put(std::string sealed) {
  std::lock_guard lock(mutex_);
  sealed_ = std::move(sealed);
}

std::optional<std::string> PendingPush::take() {
  std::lock_guard lock(mutex_);
  auto out = std::move(sealed_);
  // A moved-from optional still has a value, so without the reset a second take() would return a
  // leftover string instead of nothing.
  sealed_.reset();
  return out;
}

Result<std::string> read_api_key(DbState& state) {
  auto key = state.with_conn([](GraphConnection& conn) -> Result<std::string> {
    if (auto stored = keyring_api_key()) return *stored;
    auto old = database::get_config(conn, kApiKeyConfig);
    if (!old) return fail(old.error());
    if (old->empty()) return fail(kNoApiKey);
    // An older database kept the key in its settings: it moves into the
    // keyring, and leaves the settings once the keyring holds it.
    if (keyring::write(kKeyringService, kApiKeyAccount, *old)) (void)database::save_config(conn, kApiKeyConfig, "");
    return *old;
  });
  // Two layers: the outer one tells whether with_conn ran the work, the inner one is the work's
  // own result.
  if (!key) return fail(kBusy);
  return std::move(*key);
}

Status vexa_set_api_key(DbState& state, std::string_view api_key) {
  auto saved = state.with_conn([&](GraphConnection& conn) -> Status {
    // The keyring comes first: if this write fails, the settings keep what they held.
    if (auto written = keyring::write(kKeyringService, kApiKeyAccount, std::string(trim_white_space(api_key))); !written) {
      return written;
    }
    return database::save_config(conn, kApiKeyConfig, "");
  });
  if (!saved) return fail(kBusy);
  return *saved;
}

Status save_salt(DbState& state, const std::string& salt_hex) {
  auto saved = state.with_conn([&](GraphConnection& conn) { return database::save_config(conn, kSaltConfig, salt_hex); });
  if (!saved) return fail(kBusy);
  return *saved;
}

// Unlike read_api_key, this leaves an older key in the settings where it is.
Result<Json> vexa_get_status(DbState& state, VexaKeyState& keys) {
  auto has_key = state.with_conn([](GraphConnection& conn) -> Result<bool> {
    if (keyring_api_key()) return true;
    auto old = database::get_config(conn, kApiKeyConfig);
    if (!old) return fail(old.error());
    return !old->empty();
  });
  if (!has_key) return fail(kBusy);
  if (!*has_key) return fail(has_key->error());
  const bool unlocked = keys.get().has_value();
  Json out = Json::object();
  out["has_api_key"] = **has_key;
  out["unlocked"] = unlocked;
  return out;
}

}  // namespace tolvane::vexa
