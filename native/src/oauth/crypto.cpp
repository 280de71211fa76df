/*
 * Turns random bytes, hashes and P-256 keys into the text forms that OAuth requests carry. A
 * DpopKey comes from generate or from_jwk and holds its EVP_PKEY behind a shared pointer to const,
 * so its copies sign with one key. dpop_proof gathers the header and claims and hands them to
 * sign, which encodes both, signs them and converts the signature. Failures in making, reading or
 * signing with a key come back as a failed Result, but a failing random generator or an unreadable
 * key parameter throws std::runtime_error.
 */
#include "oauth/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace tolvane::oauth {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::size_t kCoord = 32;  // bytes of a P-256 coordinate or scalar

// Reports the oldest queued OpenSSL error and empties the rest of the queue, so that a later
// failure is not described by a stale cause. With an empty queue the text is just `what`.
std::string openssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct CtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
// Clears the number's memory before freeing it, because a Bn may hold the private scalar.
struct BnFree { void operator()(BIGNUM* p) const { BN_clear_free(p); } };
struct BldFree { void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); } };
struct ParamFree { void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); } };
struct SigFree { void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); } };

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Pads with zeros on the left to exactly 32 bytes. A BIGNUM has no leading zero bytes of its own,
// so about one value in 256 would otherwise come out short and break the fixed-width JWK members
// and the r||s signature.
std::string bn_fixed(const BIGNUM* bn) {
  std::string out(kCoord, '\0');
  if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), kCoord) != static_cast<int>(kCoord)) {
    throw std::runtime_error("a P-256 number does not fit 32 bytes");
  }
  return out;
}

// OpenSSL allocates the number when `raw` is null and leaves it to the caller, hence the Bn that
// takes it over at once.
std::string bn_param(const EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) throw std::runtime_error(openssl_error("reading a key"));
  Bn bn(raw);
  return bn_fixed(bn.get());
}

}  // namespace

struct DpopKey::Impl {
  Pkey key;
};

std::string base64url(std::string_view bytes) {
  std::string out;
  // The length rounded up without padding: 32 bytes give (128 + 2) / 3 = 43 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes: "Man" gives 19, 22, 5 and 46, which is
    // "TWFu".
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One byte left gives two characters and two bytes give three. The unused low bits are zero,
  // which base64url_decode insists on, and no '=' follows.
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> base64url_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A single character after the groups of four carries 6 bits, too few for a byte, so no encoding
  // has this length.
  if (text.size() % 4 == 1) return fail("invalid base64url text");
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return fail("invalid base64url text");
    // Old bits are left in `acc` and fall off its top. At most 12 low bits matter at a time, so
    // the unsigned wraparound on long text does no harm.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // "TQ" is 19 and 16: 12 bits, of which the top 8 are 77, 'M', and the last 4 are zero. "TR"
    // would leave a 1 there and is refused below.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, so that each text has one decoding.
  if ((acc & ((1u << bits) - 1)) != 0) return fail("invalid base64url text");
  return out;
}

std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string random_token(std::size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    // The generator failing is not something to carry on from: a guessable
    // state or verifier would undo what they are for.
    throw std::runtime_error(openssl_error("the random generator failed"));
  }
  return base64url(bytes);
}

std::string pkce_verifier() { return random_token(32); }

// Hashes the verifier's characters as they are sent, not the 32 bytes they encode, since the
// server repeats the hash on the text it receives.
std::string pkce_challenge(std::string_view verifier) { return base64url(sha256(verifier)); }

Result<DpopKey> DpopKey::generate() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return fail(openssl_error("couldn't make a key"));
  auto impl = std::make_shared<Impl>();
  impl->key = std::move(key);
  return DpopKey(std::move(impl));
}

// Rebuilds a key from the form private_jwk writes. Each number must decode to exactly 32 bytes, so
// one written without its leading zeros is refused; members other than these five are ignored.
Result<DpopKey> DpopKey::from_jwk(const nlohmann::json& jwk) {
  if (!jwk.is_object()) return fail("the key is not a JSON object");
  auto member = [&](const char* name) -> std::optional<std::string> {
    auto it = jwk.find(name);
    if (it == jwk.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // A missing or non-string member is nullopt, which differs from any text, so this covers absence
  // too.
  if (member("kty") != "EC" || member("crv") != "P-256") return fail("the key is not a P-256 key");
  std::string parts[3];
  const char* names[3] = {"x", "y", "d"};
  for (int i = 0; i < 3; ++i) {
    auto text = member(names[i]);
    if (!text) return fail(std::string("the key lacks \"") + names[i] + "\"");
    auto bytes = base64url_decode(*text);
    if (!bytes || bytes->size() != kCoord) return fail(std::string("the key's \"") + names[i] + "\" is not valid");
    parts[i] = std::move(*bytes);
  }
  // 0x04 marks an uncompressed point: 1 + 32 + 32 = 65 bytes.
  std::string point = "\x04" + parts[0] + parts[1];
  Bn d(BN_bin2bn(reinterpret_cast<const unsigned char*>(parts[2].data()), kCoord, nullptr));
  // The builder refers to the pushed values rather than copying them, so `point` and `d` must live
  // until OSSL_PARAM_BLD_to_param has run.
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!d || !bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1) {
    return fail(openssl_error("couldn't read the key"));
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return fail(openssl_error("couldn't read the key"));
  }
  Pkey key(raw);
  // The public point must lie on the curve and belong to the private scalar.
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
    // The message below is fixed, so the queue is emptied here instead of by openssl_error.
    ERR_clear_error();
    return fail("the key's public and private parts don't match");
  }
  auto impl = std::make_shared<Impl>();
  impl->key = std::move(key);
  return DpopKey(std::move(impl));
}

nlohmann::ordered_json DpopKey::public_jwk() const {
  nlohmann::ordered_json jwk;
  jwk["kty"] = "EC";
  jwk["crv"] = "P-256";
  jwk["x"] = base64url(bn_param(impl_->key.get(), OSSL_PKEY_PARAM_EC_PUB_X));
  jwk["y"] = base64url(bn_param(impl_->key.get(), OSSL_PKEY_PARAM_EC_PUB_Y));
  return jwk;
}

// Includes the secret scalar; only public_jwk belongs in a proof's header.
nlohmann::ordered_json DpopKey::private_jwk() const {
  auto jwk = public_jwk();
  jwk["d"] = base64url(bn_param(impl_->key.get(), OSSL_PKEY_PARAM_PRIV_KEY));
  return jwk;
}

// Signs the encoded header and payload joined by a dot. OpenSSL returns the ECDSA signature in
// DER, while a JWS wants r and s side by side, hence the conversion at the end.
Result<std::string> DpopKey::sign(const nlohmann::ordered_json& header, const nlohmann::ordered_json& payload) const {
  std::string input = base64url(header.dump()) + "." + base64url(payload.dump());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  std::size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, impl_->key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return fail(openssl_error("couldn't sign"));
  }
  // The first call gave an upper bound. DER signatures vary in length, so the second call sets
  // `len` to the real size, and the parsing must use that rather than der.size().
  std::vector<unsigned char> der(len);
  if (EVP_DigestSign(md.get(), der.data(), &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return fail(openssl_error("couldn't sign"));
  }
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return fail(openssl_error("couldn't sign"));
  // Both pointers are borrowed from `sig`, which has to outlive their use.
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  return input + "." + base64url(bn_fixed(r) + bn_fixed(s));
}

// Makes a fresh jti on each call, so a retry needs a new proof rather than the old one sent again.
Result<std::string> dpop_proof(const DpopKey& key, std::string_view method, std::string_view url,
                               const std::optional<std::string>& nonce,
                               const std::optional<std::string>& access_token, std::int64_t now) {
  nlohmann::ordered_json header;
  header["typ"] = "dpop+jwt";
  header["alg"] = "ES256";
  header["jwk"] = key.public_jwk();
  nlohmann::ordered_json claims;
  claims["jti"] = random_token(16);
  claims["htm"] = method;
  // Without a '?' or '#' the search gives npos and the whole URL is kept; "/token?x=1" becomes
  // "/token".
  claims["htu"] = url.substr(0, url.find_first_of("?#"));
  claims["iat"] = now;
  if (nonce) claims["nonce"] = *nonce;
  // Ties the proof to this one token, so a renewed token needs a new proof.
  if (access_token) claims["ath"] = base64url(sha256(*access_token));
  return key.sign(header, claims);
}

// Wall-clock time, because a proof's iat is compared with the server's clock.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace tolvane::oauth
