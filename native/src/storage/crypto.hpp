#pragma once
// The sealed archive: salt (16 bytes, in clear) | nonce (24) | ciphertext |
// tag (16), sealed with XChaCha20-Poly1305 and no associated data, under a
// key derived from the passphrase with Argon2id (version 0x13, 19,456 KiB,
// 2 passes, 1 lane, 32 bytes). The format is shared by every installation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tolvane::crypto {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kHeaderBytes = kSaltBytes + kNonceBytes;

using Key = std::array<std::uint8_t, kKeyBytes>;
using Salt = std::array<std::uint8_t, kSaltBytes>;

// Argon2id with the parameters above. "key derivation failed: {}".
Result<Key> derive_key(std::string_view passphrase, const Salt& salt);

// prefix | fresh nonce | ciphertext | tag. "encryption failed: {}".
Result<std::string> encrypt_with_key(const Key& key, std::string_view prefix, std::string_view payload);
// "encrypted data is too short to be valid",
// "wrong passphrase, or the synced data is corrupt".
Result<std::string> decrypt_with_key(const Key& key, std::string_view sealed);

struct Opened {
  std::string payload;
  Key key;
};
Result<Opened> decrypt_with_passphrase(std::string_view passphrase, std::string_view sealed);

// Random bytes from the operating system's secure source.
Salt random_salt();

// Lowercase hexadecimal, and its strict inverse (an even number of digits,
// each pair hexadecimal); nullopt-like error text "invalid hex" otherwise.
std::string to_hex(const std::uint8_t* bytes, std::size_t size);
Result<std::string> from_hex(std::string_view hex);

// Overwrites memory that held key material; not optimised away.
void wipe(void* data, std::size_t size);

}  // namespace tolvane::crypto
