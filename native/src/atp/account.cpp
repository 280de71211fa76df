/*
 * Keeps the connected account's identity in the settings table and its tokens in the keyring, and
 * puts both together into an AtpSession. Reading a session also reads the tokens, and that moves
 * any still held in the legacy settings into the keyring. Non-empty legacy settings win over the
 * keyring, so storing and clearing tokens both have to empty them. The functions taking a
 * connection work under a lock their caller holds; those taking a DbState lock it through with_db.
 */
#include "atp/account.hpp"

#include "platform/keyring.hpp"

namespace tolvane::atp {

namespace {

constexpr const char* kAccessAccount = "access_jwt";
constexpr const char* kRefreshAccount = "refresh_jwt";

}  // namespace

nlohmann::ordered_json page_form(const AtpSession& session) {
  return nlohmann::ordered_json{{"did", session.did}, {"handle", session.handle}};
}

bool is_oauth(std::string_view auth_method) { return auth_method == "oauth"; }

TokenKeyring TokenKeyring::desktop() {
  const std::string service(kKeyringService);
  // The lambdas hold their own copy of the service name, so the returned object can outlive this
  // call.
  return TokenKeyring{
      [service](const std::string& account) { return keyring::read(service, account); },
      [service](const std::string& account, const std::string& secret) {
        return keyring::write(service, account, secret);
      },
      [service](const std::string& account) { return keyring::remove(service, account); },
  };
}

Result<TokenPair> read_tokens(GraphConnection& conn, const TokenKeyring& keyring) {
  auto legacy_access = database::get_config(conn, kLegacyAccessKey);
  if (!legacy_access) return fail(legacy_access.error());
  auto legacy_refresh = database::get_config(conn, kLegacyRefreshKey);
  if (!legacy_refresh) return fail(legacy_refresh.error());

  // One non-empty legacy token is enough to take this path; the other half of the pair may then be
  // empty and is written to the keyring as it is.
  if (!legacy_access->empty() || !legacy_refresh->empty()) {
    TokenPair pair{*legacy_access, *legacy_refresh};
    // Moved once both keyring writes hold; otherwise tried again next time.
    if (keyring.write(kAccessAccount, pair.access).ok() && keyring.write(kRefreshAccount, pair.refresh).ok()) {
      (void)database::save_config(conn, kLegacyAccessKey, "");
      (void)database::save_config(conn, kLegacyRefreshKey, "");
    }
    return pair;
  }

  // A failed read and a missing entry both become an empty token, unlike a failed settings read
  // above, which is returned as an error.
  auto entry = [&](const char* account) {
    auto r = keyring.read(account);
    return r.ok() && *r ? **r : std::string();
  };
  return TokenPair{entry(kAccessAccount), entry(kRefreshAccount)};
}

Status store_tokens(GraphConnection& conn, const TokenKeyring& keyring, const TokenPair& tokens) {
  // Returns at the first refused write, before the legacy settings are touched.
  for (auto [account, token] : {std::pair{kAccessAccount, &tokens.access}, std::pair{kRefreshAccount, &tokens.refresh}}) {
    if (auto st = keyring.write(account, *token); !st)
      return fail("Couldn't keep the login in the keyring: " + st.error());
  }
  if (auto st = database::save_config(conn, kLegacyAccessKey, ""); !st) return st;
  return database::save_config(conn, kLegacyRefreshKey, "");
}

Status clear_tokens(GraphConnection& conn, const TokenKeyring& keyring) {
  std::optional<std::string> keyring_error;
  for (const char* account : {kAccessAccount, kRefreshAccount}) {
    // A failure on the first entry doesn't stop the removal of the second; the first error is kept
    // and reported at the end.
    if (auto st = keyring.remove(account); !st && !keyring_error) keyring_error = st.error();
  }
  // A legacy token left here would be picked up by the next read_tokens and written back to the
  // keyring.
  if (auto st = database::save_config(conn, kLegacyAccessKey, ""); !st) return st;
  if (auto st = database::save_config(conn, kLegacyRefreshKey, ""); !st) return st;
  if (keyring_error) return fail("Couldn't remove the login from the keyring: " + *keyring_error);
  return {};
}

Result<std::optional<AtpSession>> get_atp_session_from_db(GraphConnection& conn, const TokenKeyring& keyring) {
  AtpSession s;
  for (auto [key, slot] : {std::pair{kDidKey, &s.did}, std::pair{kHandleKey, &s.handle}, std::pair{kPdsKey, &s.pds}}) {
    auto v = database::get_config(conn, key);
    if (!v) return fail(v.error());
    *slot = std::move(*v);
  }
  // Tokens are read before the did is checked, so the legacy move happens, and a settings error is
  // reported, even with no account connected.
  auto tokens = read_tokens(conn, keyring);
  if (!tokens) return fail(tokens.error());
  if (s.did.empty()) return std::optional<AtpSession>();
  s.access_jwt = std::move(tokens->access);
  s.refresh_jwt = std::move(tokens->refresh);
  return std::optional<AtpSession>(std::move(s));
}

Result<std::optional<AtpSession>> get_atp_session(DbState& db, const TokenKeyring& keyring) {
  return with_db(db, [&](GraphConnection& conn) { return get_atp_session_from_db(conn, keyring); });
}

Result<std::string> auth_method(DbState& db) {
  return with_db(db, [](GraphConnection& conn) { return database::get_config(conn, kAuthKey); });
}

}  // namespace tolvane::atp
