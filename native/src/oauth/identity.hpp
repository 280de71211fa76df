#pragma once
// Identity resolution: a handle to its DID (the `_atproto` TXT record over
// DNS-over-HTTPS and https://{handle}/.well-known/atproto-did), a DID to its
// document (the identity directory for did:plc, /.well-known/did.json for
// did:web), the account's data server from the document, and the handle
// checked both ways.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "platform/result.hpp"

namespace tolvane::oauth {

// Where identity questions go. The defaults are the build's settings.
struct NetworkConfig {
  // The did:plc identity directory, without a trailing slash.
  std::string plc_directory;
  // A DNS-over-HTTPS resolver that answers JSON (application/dns-json).
  std::string doh_url;
  // The handle's own answer; "{handle}" stands for the handle.
  std::string handle_well_known = "https://{handle}/.well-known/atproto-did";
  // Servers are reached over https only. Tests run their servers over plain
  // http on 127.0.0.1 and localhost, and only they turn this on.
  bool allow_http_loopback = false;

  static NetworkConfig defaults();
};

// True for https links, and for http links to a loopback host when the
// configuration allows them.
bool allowed_server_url(const NetworkConfig& config, std::string_view url);

// Syntax checks; the error names what is wrong.
Status check_did(std::string_view did);
Status check_handle(std::string_view handle);
std::string lowercase(std::string_view text);

struct DidDocument {
  std::string id;
  std::vector<std::string> also_known_as;  // as written ("at://alice.example")
  std::optional<std::string> pds;          // the #atproto_pds endpoint, no trailing slash
};

// Reads a DID document; the id must be `did`.
Result<DidDocument> read_did_document(std::string_view did, std::string_view body);

// The first handle the document claims (from an "at://" entry), lower-cased.
std::optional<std::string> claimed_handle(const DidDocument& doc);

struct Identity {
  std::string did;
  // The handle, only when it and the DID name each other.
  std::optional<std::string> handle;
  std::string pds;
};

class IdentityResolver {
 public:
  explicit IdentityResolver(NetworkConfig config) : config_(std::move(config)) {}

  // Handle to DID. The DNS answer and the https answer must agree when
  // both are given; one of them is enough.
  Result<std::string> resolve_handle(std::string_view handle) const;
  Result<DidDocument> resolve_did(std::string_view did) const;
  // A handle or a DID to the account with its data server; a handle given
  // must be the one the document claims.
  Result<Identity> resolve(std::string_view handle_or_did) const;

  const NetworkConfig& config() const { return config_; }

  // GET of a JSON document from a server the configuration allows, without
  // following redirects; the body is read strictly.
  Result<nlohmann::json> get_json(const std::string& url, std::size_t max_body = 256 * 1024) const;

 private:
  Result<std::optional<std::string>> handle_from_dns(const std::string& handle) const;
  Result<std::optional<std::string>> handle_from_https(const std::string& handle) const;

  NetworkConfig config_;
};

}  // namespace tolvane::oauth
