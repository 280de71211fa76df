// PKCE and DPoP proofs, checked against the RFC's example and against an
// outside implementation of ES256 (python's cryptography package).

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "oauth/crypto.hpp"

namespace {

using namespace tolvane;
using namespace tolvane::oauth;

// Checks PKCE, base64url and DPoP keys against fixed vectors and round trips, and DPoP proofs
// through a Python script. verify_outside hands that script a token and gives back the decoded
// header and claims, so a signature isn't judged by the code that made it. The tests share no
// state: each spells out or generates its own key. The script is found through TOLVANE_SOURCE_DIR,
// which the build has to define.
const std::filesystem::path kVerifier = std::filesystem::path(TOLVANE_SOURCE_DIR) / "tests/unit/oauth/fixtures" / "verify_jws.py";

// Runs the outside verifier on a token; its JSON output, or null when it refused.
nlohmann::json verify_outside(const std::string& token) {
  // The process id keeps test processes running side by side off each other's token. Calls within
  // one process reuse the name, each removing the file before it returns.
  auto in = std::filesystem::temp_directory_path() / ("jws-" + std::to_string(::getpid()) + ".txt");
  // The unnamed stream closes at the end of this statement, so the whole token is on disk before
  // the shell opens the file.
  std::ofstream(in) << token;
  std::string command = "python3 " + kVerifier.string() + " < " + in.string() + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  // Comes after the output is read to its end; pclose then waits for the shell and gives its exit
  // status.
  int status = pclose(pipe);
  std::filesystem::remove(in);
  if (status != 0) return nullptr;
  return nlohmann::json::parse(out);
}

TEST(Pkce, ChallengeOfTheRfcExample) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  std::string verifier = pkce_verifier();
  // 43 is the shortest verifier RFC 7636 allows, and what 32 bytes take in unpadded base64url: 256
  // bits / 6, rounded up.
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_NE(verifier, pkce_verifier());
}

TEST(Base64url, RoundTripsAndRefusesWhatIsNotBase64url) {
  // Lengths 0 to 4 cover every remainder modulo 3, and so every unpadded ending. The last value
  // needs its explicit length, as a plain literal would stop at the NUL.
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("foob"), std::string("\xff\xfe\x00", 3)}) {
    auto back = base64url_decode(base64url(bytes));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes);
  }
  // The bits 111110 111111 1111(00) are 62, 63 and 60: the two characters that differ from plain
  // base64, then "8".
  EXPECT_EQ(base64url("\xfb\xff"), "-_8");
  // A lone character holds 6 bits, less than a byte. "-_9" ends in 111101, whose two spare bits
  // aren't zero; accepting it would give "-_8" a second spelling.
  for (const char* bad : {"a", "ab=c", "a+bc", "ab/c", "-_9"}) EXPECT_FALSE(base64url_decode(bad).ok()) << bad;
}

TEST(DpopKey, ReadsAKnownKeyAndRefusesBrokenOnes) {
  // x and y computed from d by the outside implementation.
  nlohmann::json jwk = {{"kty", "EC"}, {"crv", "P-256"},
                        {"x", "idwzUzMi6ib5wSLuZ6yG9mmwyqWPizOM2fzgeE7hy8o"},
                        {"y", "Wle181dtN9UtjwQi1ump7WF9kRESHIrwfp7mtWlQ54Q"},
                        {"d", "jpsQnnGQmL-YBIffH1136cLkVwD_RJzz-35yfW2Nmeo"}};
  auto key = DpopKey::from_jwk(jwk);
  ASSERT_TRUE(key.ok()) << key.error();
  // Compared as text, so the member order kty, crv, x, y, d is checked too.
  EXPECT_EQ(key->private_jwk().dump(), nlohmann::ordered_json({{"kty", "EC"}, {"crv", "P-256"}, {"x", jwk["x"]},
                                                               {"y", jwk["y"]}, {"d", jwk["d"]}}).dump());
  EXPECT_FALSE(key->public_jwk().contains("d"));

  // Its d is well formed but doesn't belong to the x and y above, so only a check of d against the
  // public point refuses it.
  auto other = DpopKey::generate();
  ASSERT_TRUE(other.ok());
  struct Case {
    const char* what;
    const char* member;
    nlohmann::json value;
  } cases[] = {
      {"another curve", "crv", "P-384"},
      {"another type", "kty", "RSA"},
      {"short x", "x", "AAAA"},
      {"not base64url", "y", "!!!"},
      {"d of another key", "d", other->private_jwk()["d"]},
      {"missing d", "d", nullptr},
  };
  for (const auto& c : cases) {
    auto broken = jwk;
    // Null stands for taking the member out, not for a JSON null.
    if (c.value.is_null()) broken.erase(c.member);
    else broken[c.member] = c.value;
    EXPECT_FALSE(DpopKey::from_jwk(broken).ok()) << c.what;
  }
  auto again = DpopKey::from_jwk(nlohmann::json::parse(other->private_jwk().dump()));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->private_jwk(), other->private_jwk());
}

TEST(DpopProof, VerifiesOutsideWithTheClaimsOfTheRequest) {
  auto key = DpopKey::generate();
  ASSERT_TRUE(key.ok());
  auto proof = dpop_proof(*key, "POST", "https://pds.example/xrpc/com.atproto.repo.createRecord?x=1#f",
                          std::string("n-1"), std::string("access-token"), 1700000000);
  ASSERT_TRUE(proof.ok()) << proof.error();
  auto checked = verify_outside(*proof);
  ASSERT_FALSE(checked.is_null()) << "the outside verifier refused the proof";
  EXPECT_EQ(checked["header"]["typ"], "dpop+jwt");
  EXPECT_EQ(checked["header"]["jwk"], nlohmann::json::parse(key->public_jwk().dump()));
  const auto& claims = checked["claims"];
  EXPECT_EQ(claims["htm"], "POST");
  EXPECT_EQ(claims["htu"], "https://pds.example/xrpc/com.atproto.repo.createRecord");
  EXPECT_EQ(claims["iat"], 1700000000);
  EXPECT_EQ(claims["nonce"], "n-1");
  // ath: base64url of the SHA-256 of the token, from the outside's hashlib.
  EXPECT_EQ(claims["ath"], base64url(sha256("access-token")));
  // The line before uses the program's own sha256 and base64url; this literal also catches a fault
  // shared by both sides.
  EXPECT_EQ(claims["ath"], "Pxa-1wifRlPl7yG_0oJNfzqq7MelmOfonFgOFgapzFI");
  EXPECT_GE(claims["jti"].get<std::string>().size(), 16u);

  // Without a nonce and a token the claims must be absent; a null member would still count as
  // contained.
  auto plain = dpop_proof(*key, "GET", "https://as.example/token", std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(plain.ok());
  auto plain_checked = verify_outside(*plain);
  ASSERT_FALSE(plain_checked.is_null());
  EXPECT_FALSE(plain_checked["claims"].contains("nonce"));
  EXPECT_FALSE(plain_checked["claims"].contains("ath"));

  // A proof whose signature is changed is refused by the outside verifier,
  // so the check above can fail.
  std::string tampered = *proof;
  // The swap always changes the character. The very last one of a 64-byte signature carries only
  // two signature bits, so a change there could fall on unused ones.
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(verify_outside(tampered).is_null());
}

}  // namespace
