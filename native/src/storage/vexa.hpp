#pragma once
// The end-to-end encrypted sync: the sync service's two requests and the
// unlock, push (prepare, then upload), pull and disconnect commands. The
// service keeps one sealed archive per API key and never sees the key.

#include <cstdint>
#include <string>
#include <string_view>

#include "database/database.hpp"
#include "platform/result.hpp"
#include "shell/invoke.hpp"
#include "storage/vexa_keys.hpp"

namespace tolvane::vexa {

// Bytes of sealed archive sent at most, and taken at most from the service.
inline constexpr std::uint64_t kUploadLimit = 25'000'000;

// The service's base URL, a setting of the build (no trailing slash).
std::string default_base_url();

// The user's message for an error answer of the service.
std::string vexa_error_message(long status, std::string_view body);
// GET {base}/api/sync/pull: the sealed archive, empty when none is stored.
Result<std::string> http_pull(const std::string& base_url, const std::string& api_key);
// POST {base}/api/sync/push with the sealed archive, no content type.
Status http_push(const std::string& base_url, const std::string& api_key, std::string body);

Result<std::string> vexa_unlock(DbState& state, VexaKeyState& keys, const std::string& base_url,
                                const std::string& passphrase);
// `limit` is the upload limit; tests pass a smaller one.
Result<Json> vexa_prepare_push(DbState& state, const DbPath& path, VexaKeyState& keys, PendingPush& pending,
                               std::uint64_t limit = kUploadLimit);
Result<std::string> vexa_push(DbState& state, PendingPush& pending, const std::string& base_url);
Result<std::string> vexa_pull(DbState& state, const DbPath& path, VexaKeyState& keys, const std::string& base_url);
Status vexa_disconnect(DbState& state, VexaKeyState& keys);

}  // namespace tolvane::vexa
