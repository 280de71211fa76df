#pragma once
// The connected AT Protocol account: its identity in APP_CONFIG (atp_did,
// atp_handle, atp_auth, atp_pds), the app-password tokens in the desktop
// keyring, and the readers every other part learns the account through.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "database/database.hpp"
#include "platform/result.hpp"

namespace tolvane::atp {

inline constexpr std::string_view kDidKey = "atp_did";
inline constexpr std::string_view kHandleKey = "atp_handle";
inline constexpr std::string_view kAuthKey = "atp_auth";
// The data server found for the account at its app-password login, so that
// tokens only ever go to the server the account's identity names.
inline constexpr std::string_view kPdsKey = "atp_pds";
// Where databases written before the keyring held the tokens keep them.
inline constexpr std::string_view kLegacyAccessKey = "atp_access_jwt";
inline constexpr std::string_view kLegacyRefreshKey = "atp_refresh_jwt";

inline constexpr std::string_view kKeyringService = "io.tolvane.atp";
inline constexpr std::string_view kNotLoggedIn = "Not logged in.";

struct AtpSession {
  std::string did;
  std::string handle;
  std::string access_jwt;   // empty under OAuth
  std::string refresh_jwt;  // empty under OAuth
  // The data server's base URL (no trailing slash); empty when the
  // database predates it (see resolve_pds in xrpc.hpp).
  std::string pds;
};

// {"did", "handle"}, in that order: never a token.
nlohmann::ordered_json page_form(const AtpSession& session);

// Exactly "oauth", byte for byte.
bool is_oauth(std::string_view auth_method);

// The keyring entries of io.tolvane.atp, by account name. The desktop one
// in the program; tests can put a failing one in its place.
struct TokenKeyring {
  std::function<Result<std::optional<std::string>>(const std::string& account)> read;
  std::function<Status(const std::string& account, const std::string& secret)> write;
  std::function<Status(const std::string& account)> remove;

  static TokenKeyring desktop();
};

struct TokenPair {
  std::string access;
  std::string refresh;
};

// The token store, on a connection whose lock the caller holds.
// Legacy tokens in APP_CONFIG move to the keyring at the first read; when
// the keyring refuses them they stay where they are. A keyring that can't
// be read gives empty tokens.
Result<TokenPair> read_tokens(GraphConnection& conn, const TokenKeyring& keyring);
// Writes both entries, then empties the legacy settings. A keyring that
// refuses them is an error, and the legacy settings are then left alone.
Status store_tokens(GraphConnection& conn, const TokenKeyring& keyring, const TokenPair& tokens);
// Removes both entries and empties the legacy settings; a keyring that
// can't remove them is an error (after the settings are emptied).
Status clear_tokens(GraphConnection& conn, const TokenKeyring& keyring);

// The account, none when atp_did is empty, or the store's error text.
Result<std::optional<AtpSession>> get_atp_session_from_db(GraphConnection& conn, const TokenKeyring& keyring);
// The same under the DbState lock; "database is busy (syncing)" when closed.
Result<std::optional<AtpSession>> get_atp_session(DbState& db, const TokenKeyring& keyring);
// The text of atp_auth.
Result<std::string> auth_method(DbState& db);

// Runs f(conn) under the lock, or gives "database is busy (syncing)".
template <class F>
auto with_db(DbState& db, F&& f) -> std::invoke_result_t<F, GraphConnection&> {
  auto r = db.with_conn(std::forward<F>(f));
  if (!r) return fail(std::string(kBusySyncing));
  return std::move(*r);
}

}  // namespace tolvane::atp
