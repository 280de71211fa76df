/*
 * Runs the sync of the local database with a server that only receives sealed archives. Unlocking
 * turns a passphrase into a key, saves the matching salt in the database's settings and hands the
 * key to the shared key state, where pushing and pulling fetch it. A push takes two calls: the
 * first cleans, archives, compresses and seals the database into the pending slot, and the second
 * uploads what is there. A pull downloads, opens and swaps in the server's copy. Disconnecting
 * clears the stored credentials and the salt.
 */
#include "storage/vexa.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/http.hpp"
#include "platform/keyring.hpp"
#include "platform/url.hpp"
#include "storage/archive.hpp"
#include "storage/cleanup.hpp"
#include "storage/crypto.hpp"
#include "storage/swap.hpp"

#ifndef TOLVANE_SYNC_BASE_URL
#error "TOLVANE_SYNC_BASE_URL is a setting of the build"
#endif

namespace tolvane::vexa {

namespace {

constexpr const char* kBusy = "database is busy";
constexpr const char* kNoKey = "Enter your Vexa passphrase first.";

// Shared by pull and push, so both get the same bearer header, timeouts and cap on the answer's
// size.
http::Request request(http::Method method, const std::string& url, const std::string& api_key) {
  http::Request r;
  r.method = method;
  r.url = url;
  r.headers.push_back({"Authorization", "Bearer " + api_key, true});
  // A 25 MB transfer on a slow line may take long; only a stalled one is cut.
  r.total_timeout = std::chrono::milliseconds(0);
  r.stall_timeout = std::chrono::milliseconds(60'000);
  r.max_body = kUploadLimit;
  // Lets the callers still report an HTTP error status when the answer's body could not be read.
  r.keep_status_on_body_error = true;
  return r;
}

// Overwrites a copy of the key on every way out of the command.
struct WipeOnExit {
  // A reference, so the caller's own variable is wiped and no further copy is made. That variable
  // must outlive this guard.
  crypto::Key& key;
  ~WipeOnExit() { crypto::wipe(key.data(), key.size()); }
};

std::string salt_hex(const crypto::Salt& salt) { return crypto::to_hex(salt.data(), salt.size()); }

}  // namespace

std::string default_base_url() {
#ifdef TOLVANE_TEST_ENDPOINTS
  // A test build may point the sync at a stand-in on this machine. The API
  // key travels as a bearer token, so plain http only ever goes to loopback.
  if (const char* test_url = std::getenv("TOLVANE_TEST_SYNC_URL")) {
    auto parsed = url::parse(test_url);
    if (parsed && (parsed->scheme() == "https" || (parsed->scheme() == "http" && url::is_loopback_host(*parsed)))) {
      return test_url;
    }
    std::fprintf(stderr, "[vexa] TOLVANE_TEST_SYNC_URL is neither https nor http to this machine; sync is off\n");
    // A refused override does not fall back to the address set in the build.
    return "";
  }
#endif
  return TOLVANE_SYNC_BASE_URL;
}

// 401 and 403 get fixed advice whatever the server wrote. For other statuses the server's own text
// wins, and an empty body with status 500 gives "Sync failed (HTTP 500).".
std::string vexa_error_message(long status, std::string_view body) {
  if (status == 401) {
    return "Your Tolvane Vexa API key is invalid, or was regenerated on the website - paste in the current one.";
  }
  if (status == 403) return "Please verify your Tolvane Vexa account's email address on the website before syncing.";
  if (!body.empty()) return std::string(body);
  return "Sync failed (HTTP " + std::to_string(status) + ").";
}

Result<std::string> http_pull(const std::string& base_url, const std::string& api_key) {
  auto answer = http::send(request(http::Method::Get, base_url + "/api/sync/pull", api_key));
  if (!answer) return fail("Network error: " + answer.error());
  // The status is judged before the body error, so a refusal by the server is not hidden behind a
  // failed read. A body that broke off is left out of the message.
  if (!answer->success()) return fail(vexa_error_message(answer->status, answer->body_error ? "" : answer->body));
  // Nothing is authenticated before the whole copy is here: a body past the
  // upload limit is refused while it is read, not after.
  if (answer->body_error) return fail(*answer->body_error);
  return std::move(answer->body);
}

Status http_push(const std::string& base_url, const std::string& api_key, std::string body) {
  auto r = request(http::Method::Post, base_url + "/api/sync/push", api_key);
  r.body = std::move(body);
  auto answer = http::send(r);
  if (!answer) return fail("Network error: " + answer.error());
  if (!answer->success()) return fail(vexa_error_message(answer->status, answer->body_error ? "" : answer->body));
  return {};
}

// The server's copy decides the path. If there is one, the passphrase must open it, and its salt
// is adopted so that devices with the same passphrase share one key. If there is none, any
// non-empty passphrase is accepted and a new salt is drawn.
Result<std::string> vexa_unlock(DbState& state, VexaKeyState& keys, const std::string& base_url,
                                const std::string& passphrase) {
  if (passphrase.empty()) return fail("Enter a passphrase.");
  auto api_key = read_api_key(state);
  if (!api_key) return fail(api_key.error());
  auto server_copy = http_pull(base_url, *api_key);
  if (!server_copy) return fail(server_copy.error());

  if (!server_copy->empty()) {
    // Only a successful opening proves the passphrase, so nothing is stored before it.
    auto opened = crypto::decrypt_with_passphrase(passphrase, *server_copy);
    if (!opened) return fail(opened.error());
    crypto::Salt salt;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(server_copy->data()), salt.size(), salt.begin());
    // The salt is saved before the key is set, because a later push writes the stored salt in
    // front of data sealed with that key. If saving fails, the key state stays as it was.
    if (auto saved = save_salt(state, salt_hex(salt)); !saved) {
      crypto::wipe(opened->key.data(), opened->key.size());
      return fail(saved.error());
    }
    keys.set(opened->key);
    crypto::wipe(opened->key.data(), opened->key.size());
    return std::string(
        "Unlocked. Press \"Pull\" to replace this device's data with the synced copy, or \"Push\" to upload this "
        "device's data.");
  }

  // The first push carries this salt to the server, where other devices will read it from the
  // front of the archive.
  const crypto::Salt salt = crypto::random_salt();
  auto key = crypto::derive_key(passphrase, salt);
  if (!key) return fail(key.error());
  if (auto saved = save_salt(state, salt_hex(salt)); !saved) {
    crypto::wipe(key->data(), key->size());
    return fail(saved.error());
  }
  keys.set(*key);
  crypto::wipe(key->data(), key->size());
  return std::string("Passphrase set. Nothing on the server yet - press \"Push\" to upload this device's data.");
}

// Checks the key, the API key and the salt before the slow work, then cleans, archives, compresses
// and seals. Nothing is sent here; the sizes go back to the page, and the upload waits for a
// separate call.
Result<Json> vexa_prepare_push(DbState& state, const DbPath& path, VexaKeyState& keys, PendingPush& pending,
                               std::uint64_t limit) {
  // Dropped first, so that a preparation that fails cannot leave an older archive ready to upload.
  pending.clear();
  auto key = keys.get();
  if (!key) return fail(kNoKey);
  WipeOnExit wipe_key{*key};
  // The value is not used here. Reading it now makes a missing API key fail before the database is
  // rebuilt.
  if (auto api_key = read_api_key(state); !api_key) return fail(api_key.error());
  auto stored_salt =
      state.with_conn([](GraphConnection& conn) { return database::get_config(conn, kSaltConfig); });
  // Two layers of result: the outer one is empty when no connection was available, the inner one
  // carries the error of reading the setting.
  if (!stored_salt) return fail(kBusy);
  if (!*stored_salt) return fail(stored_salt->error());
  auto salt = crypto::from_hex(**stored_salt);
  // 32 hex digits make the 16 bytes needed. Another length would move the nonce away from where
  // opening expects it.
  if (!salt || salt->size() != crypto::kSaltBytes) {
    return fail("corrupt local salt - try disconnecting and unlocking again");
  }

  // Cleaning comes before archiving, so the upload holds the pruned and compacted database.
  auto report = storage::cleanup(state, path.path);
  if (!report) return fail(report.error());
  auto tar = storage::archive_live_database(state, path.path);
  if (!tar) return fail(tar.error());
  auto compressed = storage::gzip(*tar);
  if (!compressed) return fail(compressed.error());
  // Frees the uncompressed archive before sealing allocates another buffer as large as the
  // compressed one.
  tar->clear();
  tar->shrink_to_fit();
  auto sealed = crypto::encrypt_with_key(*key, *salt, *compressed);
  if (!sealed) return fail(sealed.error());

  const std::uint64_t size = sealed->size();
  // An archive of exactly the limit is still accepted. A larger one is not kept, yet the call
  // succeeds, so that the page can show both sizes.
  const bool too_large = size > limit;
  if (!too_large) pending.put(std::move(*sealed));
  Json out = Json::object();
  out["upload_bytes"] = size;
  out["limit_bytes"] = limit;
  out["too_large"] = too_large;
  out["deleted"] = report->deleted;
  out["db_bytes_before"] = report->bytes_before;
  out["db_bytes_after"] = report->bytes_after;
  return out;
}

Result<std::string> vexa_push(DbState& state, PendingPush& pending, const std::string& base_url) {
  auto api_key = read_api_key(state);
  // The API key is read before the archive is taken, so failing here leaves the prepared push in
  // its slot.
  if (!api_key) return fail(api_key.error());
  auto sealed = pending.take();
  if (!sealed) return fail("Nothing prepared to push - press Push again.");
  if (auto pushed = http_push(base_url, *api_key, std::move(*sealed)); !pushed) return fail(pushed.error());
  return std::string("Pushed. The server now has this device's data.");
}

// The local database is not touched until the whole copy has been downloaded and its tag checked.
// From there the swap either completes or tries to bring the old files back.
Result<std::string> vexa_pull(DbState& state, const DbPath& path, VexaKeyState& keys, const std::string& base_url) {
  auto key = keys.get();
  if (!key) return fail(kNoKey);
  WipeOnExit wipe_key{*key};
  auto api_key = read_api_key(state);
  if (!api_key) return fail(api_key.error());
  auto sealed = http_pull(base_url, *api_key);
  if (!sealed) return fail(sealed.error());
  if (sealed->empty()) return fail("There's nothing on the server yet. Push from a device first.");
  // If the server's copy was sealed under another passphrase or salt, the key held here no longer
  // fits and the pull stops at this point.
  auto payload = crypto::decrypt_with_key(*key, *sealed);
  if (!payload) return fail(payload.error());
  // The sealed copy is released before unpacking, so only the decrypted archive stays in memory.
  sealed->clear();
  sealed->shrink_to_fit();
  // Unpacked as it is written: the pull holds the compressed copy and a
  // buffer, never the database whole.
  if (auto applied = storage::apply_pulled_database(state, path.path, *payload); !applied) return fail(applied.error());
  return std::string("Pulled. This device now has the synced data.");
}

Status vexa_disconnect(DbState& state, VexaKeyState& keys) {
  // A key left in the keyring would connect or unlock this device again at
  // the next start: such a failure is reported once the rest is done.
  Status api_key_removed;
  auto forgotten = state.with_conn([&](GraphConnection& conn) -> Status {
    // The outcome is kept aside instead of returned, so a keyring failure does not stop the
    // settings from being cleared.
    api_key_removed = keyring::remove(kKeyringService, kApiKeyAccount);
    if (auto saved = database::save_config(conn, kApiKeyConfig, ""); !saved) return saved;
    return database::save_config(conn, kSaltConfig, "");
  });
  if (!forgotten) return fail(kBusy);
  if (!*forgotten) return *forgotten;
  // Reached only after both settings were saved. If both keyring removals failed, the API key's
  // error is the one reported.
  auto cleared = keys.clear();
  if (!api_key_removed) return fail("couldn't remove the API key from the keyring: " + api_key_removed.error());
  if (!cleared) return fail("couldn't remove the sync key from the keyring: " + cleared.error());
  return {};
}

}  // namespace tolvane::vexa
