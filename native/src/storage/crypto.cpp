/*
 * Seals and opens byte strings with libsodium, and turns bytes into hex text and back. A
 * passphrase and a salt give a key, and that key seals a payload behind a prefix the caller
 * supplies. Opening with a passphrase reads the salt from the front of the sealed data, derives
 * the key again and hands over to the key-based opening. No state is kept between calls, and
 * deriving, sealing, opening and drawing a salt each start the library first.
 */
#include "storage/crypto.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "storage/big_buffer.hpp"

namespace tolvane::crypto {

namespace {

constexpr unsigned long long kOpsLimit = 2;
constexpr std::size_t kMemLimit = 19'456u * 1024u;
constexpr const char* kWrongKey = "wrong passphrase, or the synced data is corrupt";

bool sodium_ready() {
  // sodium_init is safe to call again and from several threads.
  return sodium_init() >= 0;
}

// A copy of the key that is wiped on every way out of its scope.
struct KeyCopy {
  Key bytes;
  explicit KeyCopy(const Key& k) : bytes(k) {}
  ~KeyCopy() { wipe(bytes.data(), bytes.size()); }
};

}  // namespace

void wipe(void* data, std::size_t size) { sodium_memzero(data, size); }

// The same passphrase and salt give the same key again, which is why the salt has to travel with
// the sealed data.
Result<Key> derive_key(std::string_view passphrase, const Salt& salt) {
  if (!sodium_ready()) return fail("key derivation failed: the crypto library did not start");
  Key key{};
  if (crypto_pwhash(key.data(), key.size(), passphrase.data(), passphrase.size(), salt.data(), kOpsLimit, kMemLimit,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return fail("key derivation failed: out of memory");
  }
  return key;
}

// The prefix goes out in clear and the tag does not cover it. It must be the 16-byte salt for the
// result to open again, because opening looks for the nonce at byte 16. A 100-byte payload then
// gives 16 + 24 + 100 + 16 = 156 bytes.
Result<std::string> encrypt_with_key(const Key& key, std::string_view prefix, std::string_view payload) {
  if (!sodium_ready()) return fail("encryption failed: the crypto library did not start");
  KeyCopy k(key);
  std::string out = storage::big_buffer(prefix.size() + kNonceBytes + payload.size() + kTagBytes);
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  std::copy(prefix.begin(), prefix.end(), out.begin());
  unsigned char* nonce = bytes + prefix.size();
  // A nonce must not repeat under one key, so each call draws a new one.
  randombytes_buf(nonce, kNonceBytes);
  unsigned long long sealed_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceBytes, &sealed_len,
                                                 reinterpret_cast<const unsigned char*>(payload.data()),
                                                 payload.size(), nullptr, 0, nullptr, nonce, k.bytes.data()) != 0) {
    return fail("encryption failed: the message is too long");
  }
  return out;
}

Result<std::string> decrypt_with_key(const Key& key, std::string_view sealed) {
  if (sealed.size() < kHeaderBytes) return fail("encrypted data is too short to be valid");
  // From 40 to 55 bytes the header fits but a whole tag does not. 56 bytes is the shortest valid
  // input and holds an empty payload. These checks also keep the subtraction below from wrapping.
  if (sealed.size() < kHeaderBytes + kTagBytes) return fail(kWrongKey);
  if (!sodium_ready()) return fail(kWrongKey);
  KeyCopy k(key);
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string out = storage::big_buffer(sealed.size() - kHeaderBytes - kTagBytes);
  unsigned long long out_len = 0;
  // The tag is checked here, so a wrong key and altered data fail alike, and no payload is
  // returned. The salt bytes are skipped, as the key is already known.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &out_len, nullptr,
                                                 bytes + kHeaderBytes, sealed.size() - kHeaderBytes, nullptr, 0,
                                                 bytes + kSaltBytes, k.bytes.data()) != 0) {
    return fail(kWrongKey);
  }
  return out;
}

Result<Opened> decrypt_with_passphrase(std::string_view passphrase, std::string_view sealed) {
  if (sealed.size() < kHeaderBytes) return fail("encrypted data is too short to be valid");
  Salt salt{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(sealed.data()), kSaltBytes, salt.begin());
  auto key = derive_key(passphrase, salt);
  if (!key) return fail(key.error());
  KeyCopy k(*key);
  // The derived key now lives in two places. This clears the one inside the result, and the guard
  // clears the other on return.
  wipe(key->data(), key->size());
  auto payload = decrypt_with_key(k.bytes, sealed);
  if (!payload) return fail(payload.error());
  // The key goes out with the payload so that the caller need not derive it again; wiping that
  // copy is the caller's task.
  return Opened{std::move(*payload), k.bytes};
}

Salt random_salt() {
  Salt salt{};
  if (sodium_ready()) {
    randombytes_buf(salt.data(), salt.size());
  } else {
    std::abort();  // no secure random source: nothing safe to hand out
  }
  return salt;
}

std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

Result<std::string> from_hex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return fail("invalid hex");
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = digit(hex[2 * i]);
    int lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid hex");
    // The pair "1f" gives 1 * 16 + 15 = 31. Empty text passes and gives an empty string.
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace tolvane::crypto
