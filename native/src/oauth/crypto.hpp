#pragma once
// The cryptography of the OAuth client: PKCE (S256), random state values,
// and the P-256 keys that sign DPoP proofs (ES256), kept as JSON Web Keys
// between runs. OpenSSL 3 underneath.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace tolvane::oauth {

// base64url without padding (RFC 7515 section 2).
std::string base64url(std::string_view bytes);
Result<std::string> base64url_decode(std::string_view text);

// The raw 32-byte SHA-256 digest.
std::string sha256(std::string_view data);

// `n` bytes from the system's secure generator, base64url-encoded.
std::string random_token(std::size_t n);

// A PKCE code verifier: 32 random bytes, 43 base64url characters.
std::string pkce_verifier();
// BASE64URL(SHA256(ASCII(verifier))).
std::string pkce_challenge(std::string_view verifier);

// One P-256 private key. Copies share the key, which is never changed.
class DpopKey {
 public:
  static Result<DpopKey> generate();
  // {"kty":"EC","crv":"P-256","x","y","d"}; the pair is checked.
  static Result<DpopKey> from_jwk(const nlohmann::json& jwk);

  // The private form, members in the order kty, crv, x, y, d.
  nlohmann::ordered_json private_jwk() const;
  // The public form: kty, crv, x, y.
  nlohmann::ordered_json public_jwk() const;

  // A compact JWS signed with ES256 (the signature is r||s, 64 bytes).
  Result<std::string> sign(const nlohmann::ordered_json& header, const nlohmann::ordered_json& payload) const;

 private:
  struct Impl;
  explicit DpopKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A DPoP proof (RFC 9449) for one request: header typ "dpop+jwt", alg ES256
// and the public key; claims jti, htm, htu (the URL without query and
// fragment), iat, and nonce and ath (the access token's hash) when given.
Result<std::string> dpop_proof(const DpopKey& key, std::string_view method, std::string_view url,
                               const std::optional<std::string>& nonce,
                               const std::optional<std::string>& access_token, std::int64_t now);

// Seconds since the epoch.
std::int64_t unix_now();

}  // namespace tolvane::oauth
