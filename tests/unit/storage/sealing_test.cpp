/*
 * Seals payloads, opens them again with a key or a passphrase, and pins the sizes, layout and
 * error texts of the result. A sealed blob is a 16-byte salt, a 24-byte nonce, then the ciphertext
 * with its 16-byte tag. The salt travels in the blob so that a passphrase alone can rebuild the
 * key, while opening with a ready key does not need it. The last two tests exchange blobs with a
 * Python implementation in both directions, going through gzip and tar down to a database file.
 */
#include "storage/crypto.hpp"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/archive.hpp"
#include "storage/swap.hpp"
#include "storage_helpers.hpp"
#include "test_support.hpp"

using namespace tolvane;
using namespace tolvane::crypto;
namespace fs = std::filesystem;
using tolvane::test::command_output;

namespace {

const fs::path kFixtures = fs::path(TOLVANE_SOURCE_DIR) / "tests/unit/storage/fixtures";
// Must stay the passphrase that python_sealed.bin was sealed with; a new one needs a new fixture.
constexpr const char* kFixturePassphrase = "correct horse battery staple";
constexpr const char* kTooShort = "encrypted data is too short to be valid";
constexpr const char* kWrong = "wrong passphrase, or the synced data is corrupt";

Key test_key(std::uint8_t fill) {
  Key k;
  k.fill(fill);
  return k;
}

// The length is passed explicitly because a random salt may contain zero bytes, which would end a
// C string early.
std::string salt_text(const Salt& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

// The independent implementation needs Debian's python3-argon2 and
// python3-pycryptodome, which only the machine that made the fixture has.
bool python_reference_available() {
  // The shell's status is zero only if the interpreter starts and both imports succeed, so a
  // missing Python counts as unavailable too.
  return std::system("/usr/bin/python3 -c 'import argon2, Cryptodome' >/dev/null 2>&1") == 0;
}

}  // namespace

TEST(Sealing, EnvelopeLayoutAndRoundTrip) {
  const Key key = test_key(7);
  const Salt salt = random_salt();
  auto empty = encrypt_with_key(key, salt_text(salt), "");
  ASSERT_TRUE(empty.ok());
  // An empty payload leaves just the overhead: 16 salt + 24 nonce + 16 tag = 56.
  EXPECT_EQ(empty->size(), 56u);
  EXPECT_EQ(empty->substr(0, 16), salt_text(salt));
  EXPECT_EQ(decrypt_with_key(key, *empty).value(), "");

  auto a = encrypt_with_key(key, salt_text(salt), "payload");
  auto b = encrypt_with_key(key, salt_text(salt), "payload");
  EXPECT_EQ(a->size(), 7u + 56u);
  EXPECT_NE(a->substr(16, 24), b->substr(16, 24));  // a fresh nonce each time
  EXPECT_EQ(decrypt_with_key(key, *a).value(), "payload");
  EXPECT_EQ(decrypt_with_key(key, *b).value(), "payload");
}

TEST(Sealing, LengthsAndDamageGiveTheirTexts) {
  const Key key = test_key(1);
  const std::string sealed = encrypt_with_key(key, std::string(16, 's'), "some payload").value();
  struct Case {
    std::size_t length;
    const char* error;
  };
  // The error changes at 40 bytes, where salt and nonce are complete. The whole blob is 12 + 56 =
  // 68 bytes, so lengths 40 to 56 get past the length check and then fail to open.
  for (const Case& c : {Case{0, kTooShort}, Case{39, kTooShort}, Case{40, kWrong}, Case{55, kWrong}, Case{56, kWrong}}) {
    const std::string blob = sealed.substr(0, c.length);
    EXPECT_EQ(decrypt_with_key(key, blob).error(), c.error) << c.length;
    EXPECT_EQ(decrypt_with_passphrase("x", blob).error(), c.error) << c.length;
  }
  // One bit anywhere from the nonce on breaks the opening; the salt is not
  // covered by the tag, so a changed salt alone does not.
  for (std::size_t at : {16u, 39u, 40u, 45u, static_cast<unsigned>(sealed.size() - 1)}) {
    std::string damaged = sealed;
    // The positions are the first and last nonce byte (16 and 39), the first byte after the nonce
    // (40), one inside the ciphertext (45) and the last byte of the blob (67).
    damaged[at] ^= 1;
    EXPECT_EQ(decrypt_with_key(key, damaged).error(), kWrong) << at;
  }
  std::string other_salt = sealed;
  other_salt[3] ^= 1;
  EXPECT_EQ(decrypt_with_key(key, other_salt).value(), "some payload");
  EXPECT_EQ(decrypt_with_key(test_key(2), sealed).error(), kWrong);
}

TEST(Sealing, PassphraseKeysFollowTheSalt) {
  const Salt salt = random_salt();
  const Key key = derive_key("pass phrase", salt).value();
  const std::string sealed = encrypt_with_key(key, salt_text(salt), "data").value();
  auto opened = decrypt_with_passphrase("pass phrase", sealed);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->payload, "data");
  // Opening by passphrase also hands back the derived key, so a caller can keep it without
  // deriving it again.
  EXPECT_EQ(opened->key, key);
  // The trailing space counts: passphrases are not trimmed.
  EXPECT_EQ(decrypt_with_passphrase("pass phrase ", sealed).error(), kWrong);
  std::string other_salt = sealed;
  // Here a changed salt does matter, unlike with decrypt_with_key, because the key is derived from
  // it.
  other_salt[0] ^= 1;
  EXPECT_EQ(decrypt_with_passphrase("pass phrase", other_salt).error(), kWrong);
}

TEST(Hex, DecodesOnlyWholePairsOfDigits) {
  EXPECT_EQ(to_hex(reinterpret_cast<const std::uint8_t*>("\x00\xab\xff"), 3), "00abff");
  // The expected string needs its length of 3, since its first byte is zero.
  EXPECT_EQ(from_hex("00abFF").value(), std::string("\x00\xab\xff", 3));
  // An odd length, letters beyond f, and a leading space or sign, which number parsers such as
  // strtol would accept.
  for (const char* bad : {"abc", "zz", "0g", " 0", "+1"}) EXPECT_FALSE(from_hex(bad).ok()) << bad;
  EXPECT_EQ(from_hex("").value(), "");
}

// A blob sealed by an independent implementation (Python: argon2-cffi and
// PyCryptodome, tests/unit/storage/fixtures/sealed_archive.py) with a gzip
// and tar of its own opens here and swaps in as a database.
TEST(Interop, OpensTheBlobSealedByTheReferenceScript) {
  const std::string blob = test::read_file(kFixtures / "python_sealed.bin");
  // A missing fixture reads as an empty string, so this stops the test before a misleading
  // decryption error.
  ASSERT_GT(blob.size(), 56u);
  auto opened = decrypt_with_passphrase(kFixturePassphrase, blob);
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto tar = storage::maybe_gunzip(opened->payload);
  ASSERT_TRUE(tar.ok()) << tar.error();

  test::TempDir dir;
  const auto db = dir.file("tolvane.db");
  test::make_db(db, "local", 1);
  auto state = test::open_state(db);
  testing::internal::CaptureStdout();
  auto applied = storage::apply_pulled_database(*state, db, *tar);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(applied.ok()) << applied.error();
  EXPECT_EQ(test::ids_in(*state), test::expected_ids("python", 3));
  EXPECT_EQ(decrypt_with_passphrase("Correct horse battery staple", blob).error(), kWrong);
}

// What we seal, the reference script opens: the same key from the
// passphrase, the fixed gzip header, and a tar that Python's reader lists.
TEST(Interop, TheReferenceScriptOpensWhatWeSeal) {
  if (!python_reference_available()) GTEST_SKIP() << "python3-argon2 and python3-pycryptodome are not installed";
  test::TempDir dir;
  const auto db = dir.file("tolvane.db");
  test::make_db(db, "ours", 2);
  const std::string db_bytes = test::read_file(db);
  const Salt salt = random_salt();
  // The non-ASCII letters check that both sides derive the key from the same bytes of the
  // passphrase.
  const Key key = derive_key("ünïcode passphrase", salt).value();
  const auto sealed =
      encrypt_with_key(key, salt_text(salt), storage::gzip(storage::tar_database(db).value()).value()).value();
  test::write_file(dir.file("blob"), sealed);
  auto listed = command_output("/usr/bin/python3 '" + (kFixtures / "sealed_archive.py").string() +
                               "' open 'ünïcode passphrase' '" + dir.file("blob") + "'");
  ASSERT_TRUE(listed.has_value());
  const auto sha = command_output("sha256sum '" + db + "' | cut -d' ' -f1");
  ASSERT_TRUE(sha.has_value());
  // The size was read before archiving and the hash is taken after it, so both match the tar entry
  // only if archiving leaves the file's bytes unchanged.
  EXPECT_EQ(*listed, "gzip-header 1f8b08000000000000ff\ntolvane.db " + std::to_string(db_bytes.size()) + " " + *sha);
}
