#pragma once
// The AT Protocol OAuth client for a public native application: discovery
// of the account's authorization server, the pushed authorization request
// with PKCE (S256), DPoP-bound tokens (ES256 proofs, one retry on a server
// nonce), the token exchange, refreshes serialised per session, revocation,
// and a cache of live sessions. It keeps everything in a FileAuthStore.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oauth/crypto.hpp"
#include "oauth/identity.hpp"
#include "oauth/store.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

namespace tolvane::oauth {

inline constexpr std::string_view kRedirectUri = "io.tolvane:/oauth/callback";
inline constexpr std::string_view kScope = "atproto repo:io.tolvane.rating";
// The build's client id: the https link of the published client metadata.
std::string_view build_client_id();

struct ClientConfig {
  std::string client_id;
  std::string redirect_uri;
  std::string scope;
  NetworkConfig network;

  // The program's own: the build's client id, the io.tolvane: redirect,
  // the rating collection's scope and the build's identity services.
  static ClientConfig defaults();
};

// What the redirect hands back.
struct CallbackParams {
  std::string code;
  std::optional<std::string> state;
  std::optional<std::string> iss;
};

struct AuthServer {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string par_endpoint;
  std::optional<std::string> revocation_endpoint;
};

// "2026-12-17T05:00:00Z" and back; offsets and fractions are read too.
std::string format_time(std::int64_t unix_seconds);
std::optional<std::int64_t> parse_time(std::string_view text);

struct ClientCore;

// One live session: the account, its data server, and requests authorized
// with its DPoP-bound access token. Shared by everyone who restores it in
// this run, so that its refreshes are serialised.
class Session {
 public:
  const std::string& did() const { return did_; }
  const std::string& session_id() const { return session_id_; }
  const std::string& host_url() const { return host_url_; }
  // The handle, when the login checked it both ways; none after a restore.
  const std::optional<std::string>& handle() const { return handle_; }

  // Sends the request (a full link, normally below host_url) with the
  // session's access token and a DPoP proof: one more try when the server
  // asks for a fresh nonce, and one refresh of the tokens when it reports
  // the token expired or invalid. The tokens are renewed before they lapse.
  Result<http::Response> send(http::Request request);

  // Renews the tokens unless `seen_access_token` is no longer the current
  // one (another caller renewed them meanwhile). Stores the new record.
  Status refresh(const std::string& seen_access_token);

  // The whole record, secrets included (for the store and tests).
  Record record() const;

 private:
  friend class OAuthClient;
  Session(std::shared_ptr<ClientCore> core, Record record, DpopKey key, std::optional<std::string> handle);
  std::string access_token() const;
  bool expiring(std::int64_t now) const;

  std::shared_ptr<ClientCore> core_;
  const std::string did_;
  const std::string session_id_;
  const std::string host_url_;
  const std::optional<std::string> handle_;
  const DpopKey key_;
  mutable std::mutex mutex_;  // record_
  Record record_;
  std::mutex refresh_mutex_;  // one refresh at a time
};

class OAuthClient {
 public:
  OAuthClient(ClientConfig config, std::shared_ptr<FileAuthStore> store);

  // Starts a login for a handle, a DID, or the link of a server (an
  // authorization server or a data server); gives the link to open.
  Result<std::string> authorize(std::string_view input);
  // Completes it from the redirect's parameters.
  Result<std::shared_ptr<Session>> callback(const CallbackParams& params);
  // A stored session as a live one: from the cache, or from the store
  // (renewed first when its access token has lapsed).
  Result<std::shared_ptr<Session>> restore(const std::string& did, const std::string& session_id);
  // Revokes the session's token at the authorization server and forgets
  // it (cache and store). The revocation's failure is the result; the
  // session is forgotten all the same.
  Status logout(const std::shared_ptr<Session>& session);

  // Discovery, exposed for the checks of its own.
  Result<AuthServer> auth_server(const std::string& issuer) const;
  Result<std::string> issuer_of_data_server(const std::string& pds) const;

  FileAuthStore& store();
  const IdentityResolver& resolver() const;

 private:
  std::shared_ptr<ClientCore> core_;
  std::mutex cache_mutex_;
  std::map<std::string, std::shared_ptr<Session>> cache_;
};

// What the program holds: the configured client with its store.
class OAuth {
 public:
  // The program's client on `folder` (session.json and the keyring entry).
  static Result<std::shared_ptr<OAuth>> create(const std::filesystem::path& folder);
  static Result<std::shared_ptr<OAuth>> create(const std::filesystem::path& folder, ClientConfig config,
                                               SecretSlot secrets = SecretSlot::keyring());

  OAuthClient& client() { return *client_; }
  FileAuthStore& store() { return *store_; }

  // The completion of a login: the client's completion of the redirect
  // ("Couldn't finish the login: {}" when it refuses), then the new session
  // becomes the current one. Gives the session.
  Result<std::shared_ptr<Session>> finish(const CallbackParams& params);
  // The current session as a live one, or none when there is none;
  // "Your login has ended, please connect again ({})." when it can't be
  // restored.
  Result<std::optional<std::shared_ptr<Session>>> session();
  // Revokes and forgets the current session (a failure to revoke is
  // ignored), then empties the store; the store's error, if any.
  Status sign_out();

 private:
  std::shared_ptr<FileAuthStore> store_;
  std::unique_ptr<OAuthClient> client_;
};

}  // namespace tolvane::oauth
