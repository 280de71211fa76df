// The OAuth session store: what session.json it reads, that no secret ever
// reaches it, where the secrets go instead (the real keyring, and a failing
// one put in its place for the faults a real keyring can't be made to give),
// and how older files with their secrets inside are moved.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "oauth/store.hpp"
#include "platform/keyring.hpp"
#include "test_support.hpp"

namespace {

using namespace tolvane;
using namespace tolvane::oauth;

// Opens FileAuthStore on a temporary folder and compares three views of it: the records it gives
// back, the exact text of session.json and the keyring entry. put lays down a starting file, slurp
// and keyring_entry read the results past the store, and a second open on the same folder plays
// the next run. The folder is new for each test but the keyring entry is shared, so the fixture
// removes it first and these tests can't run side by side on one keyring. A missing file reads as
// an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the parent folders first, as a stream won't, and replaces an earlier file. The unnamed
// stream closes within the statement, so a store opened next sees all of the text.
void put(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A failed read and a missing entry both come out as nullopt.
std::optional<std::string> keyring_entry() {
  auto read = keyring::read("io.tolvane.oauth", "store_secrets");
  return read ? *read : std::nullopt;
}

// A session record as files written before the keyring form hold it.
const char* kLegacySession =
    R"({"account_did":"did:plc:a","session_id":"s1","host_url":"https://pds.example","authserver_url":"https://as.example",)"
    R"("authserver_token_endpoint":"https://as.example/token","scopes":"atproto","dpop_key":{"kty":"EC","crv":"P-256","x":"X","y":"Y","d":"D"},)"
    R"("dpop_authserver_nonce":"n","dpop_host_nonce":"m","iss":"https://as.example","sub":"did:plc:a","aud":"https://pds.example",)"
    R"("scope":"atproto","refresh_token":"RT","access_token":"AT","token_type":"DPoP","expires_at":null})";
// Its key has d "D2" where the session's has "D", so a mix-up of the two records' secrets would
// show.
const char* kLegacyPending =
    R"({"state":"st","authserver_url":"https://as.example","scopes":"atproto","request_uri":"urn:r","authserver_token_endpoint":"https://as.example/token",)"
    R"("pkce_verifier":"VERIFIER","dpop_key":{"kty":"EC","crv":"P-256","x":"X","y":"Y","d":"D2"},"dpop_authserver_nonce":null})";

// Sessions are keyed by DID and session id joined with "/", pending logins by their state. Being
// plain text, it can be compared byte for byte with the file later.
std::string legacy_file() {
  return std::string(R"({"sessions":{"did:plc:a/s1":)") + kLegacySession + R"(},"pending":{"st":)" + kLegacyPending +
         R"(},"current":["did:plc:a","s1"]})";
}

// A keyring that reads nothing and refuses every write.
SecretSlot refusing_keyring() {
  // The read fails rather than giving nullopt, which would mean a working keyring without an
  // entry. Tests look for the words "locked collection" in the store's own errors.
  SecretSlot slot;
  slot.read = [] { return Result<std::optional<std::string>>(fail("Cannot create an item in a locked collection")); };
  slot.write = [](const std::string&) { return Status(fail("Cannot create an item in a locked collection")); };
  slot.remove = [] { return Status(fail("Cannot create an item in a locked collection")); };
  return slot;
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    // The entry outlives the process, so one left by an earlier run would add its secrets to this
    // one. A failed assertion here keeps the test body from running.
    ASSERT_TRUE(keyring::remove("io.tolvane.oauth", "store_secrets").ok()) << "run inside scripts/test-session.sh";
  }
  // Only names the folder: nothing creates it until put or a save does, which the first test
  // relies on.
  std::filesystem::path folder() const { return tmp_.path() / "oauth"; }
  std::filesystem::path file() const { return folder() / "session.json"; }
  test::TempDir tmp_;
};

TEST_F(Store, ReadsWhatItCanAndStartsEmptyOtherwise) {
  // Unknown members are passed over, and current may name a session the file doesn't hold.
  // Trailing text or a repeated member spoils the whole file, even where current itself is well
  // formed.
  struct Case {
    const char* text;
    std::size_t sessions;
    std::optional<CurrentPair> current;
  } cases[] = {
      {"{}", 0, std::nullopt},
      {R"({"current":["did:plc:a","s1"]})", 0, CurrentPair{"did:plc:a", "s1"}},
      {R"({"other":1,"current":["did:plc:a","s1"]})", 0, CurrentPair{"did:plc:a", "s1"}},
      {R"({"sessions":{"did:plc:a/s1":{"account_did":"did:plc:a","session_id":"s1"}},"current":null})", 1, std::nullopt},
      {R"({"current":["did:plc:a","s1"]} x)", 0, std::nullopt},
      {R"({"current":null,"current":["did:plc:a","s1"]})", 0, std::nullopt},
      {R"({"current":["did:plc:a"]})", 0, std::nullopt},
      {R"({"current":[1,2]})", 0, std::nullopt},
      {R"({"sessions":[]})", 0, std::nullopt},
      {"not json", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    put(file(), c.text);
    auto store = FileAuthStore::open(folder());
    EXPECT_EQ(store->snapshot().sessions.size(), c.sessions) << c.text;
    EXPECT_EQ(store->current(), c.current) << c.text;
    EXPECT_EQ(slurp(file()), c.text) << "opening leaves the file as it is";
  }

  // No file at all: an empty store, and the folder only comes with a save.
  std::filesystem::remove_all(folder());
  auto fresh = FileAuthStore::open(folder());
  EXPECT_FALSE(fresh->current());
  EXPECT_FALSE(std::filesystem::exists(folder()));
  // Removing a session that isn't there succeeds and still saves, which is what creates the folder
  // and the file.
  ASSERT_TRUE(fresh->remove_session("did:plc:a", "nothing").ok());
  EXPECT_EQ(slurp(file()), R"({"sessions":{},"pending":{},"current":null})");
}

TEST_F(Store, SecretsGoToTheKeyringAndComeBackWhole) {
  auto store = FileAuthStore::open(folder());
  Record session = Record::parse(kLegacySession);
  ASSERT_TRUE(store->store_session(session).ok());
  ASSERT_TRUE(store->store_pending("st", Record::parse(kLegacyPending)).ok());
  // The same record under a second state: the store keeps one pending login, so "st" must go from
  // the file and the keyring alike.
  ASSERT_TRUE(store->store_pending("st2", Record::parse(kLegacyPending)).ok());
  EXPECT_EQ(store->snapshot().pending.size(), 1u) << "a new login drops the earlier pending one";
  ASSERT_TRUE(store->set_current(CurrentPair{"did:plc:a", "s1"}).ok());

  std::string text = slurp(file());
  // Looks for member names as well as values. AT and RT are searched with their quotes, since two
  // bare letters could turn up inside other text.
  for (const char* secret : {"access_token", "refresh_token", "pkce_verifier", "dpop_key", "VERIFIER", "\"AT\"", "\"RT\""}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_EQ(text.rfind(R"({"sessions":{"did:plc:a/s1":{"account_did":"did:plc:a","session_id":"s1","host_url")", 0), 0u) << text;
  ASSERT_TRUE(keyring_entry());
  // More than the tokens moves: iss, sub, aud, scope, token_type and expires_at go along, while
  // the two nonces stay out of the entry. Only st2 is left under pending.
  EXPECT_EQ(*keyring_entry(),
            R"({"sessions":{"did:plc:a/s1":{"dpop_key":{"kty":"EC","crv":"P-256","x":"X","y":"Y","d":"D"},"iss":"https://as.example",)"
            R"("sub":"did:plc:a","aud":"https://pds.example","scope":"atproto","refresh_token":"RT","access_token":"AT",)"
            R"("token_type":"DPoP","expires_at":null}},"pending":{"st2":{"pkce_verifier":"VERIFIER",)"
            R"("dpop_key":{"kty":"EC","crv":"P-256","x":"X","y":"Y","d":"D2"}}}})");

  // The next run gets every record whole again, members in their order.
  auto again = FileAuthStore::open(folder());
  auto back = again->get_session("did:plc:a", "s1");
  ASSERT_TRUE(back);
  // Compares text, so order counts: dpop_key comes from the keyring but must return to its place
  // between scopes and the nonces, which come from the file.
  EXPECT_EQ(back->dump(), session.dump());
  EXPECT_EQ(again->get_pending("st2")->value("pkce_verifier", ""), "VERIFIER");

  // A renewed session replaces the stored one, unless it was removed meanwhile.
  Record renewed = session;
  renewed["access_token"] = "AT2";
  ASSERT_TRUE(again->update_session(renewed).ok());
  EXPECT_EQ(again->get_session("did:plc:a", "s1")->value("access_token", ""), "AT2");
  ASSERT_TRUE(again->remove_session("did:plc:a", "s1").ok());
  // Updating a removed session reports success and stores nothing. A refresh that ends after a
  // sign-out thus can't bring the session back.
  ASSERT_TRUE(again->update_session(renewed).ok());
  EXPECT_FALSE(again->get_session("did:plc:a", "s1"));

  // Emptied, the store deletes the keyring entry.
  ASSERT_TRUE(again->clear().ok());
  // The st2 login was still pending after the session went, so clear had secrets left to drop.
  EXPECT_FALSE(keyring_entry());
}

TEST_F(Store, OlderFilesHaveTheirSecretsMovedOnce) {
  put(file(), legacy_file());
  auto store = FileAuthStore::open(folder());
  EXPECT_EQ(store->get_session("did:plc:a", "s1")->value("access_token", ""), "AT");
  EXPECT_EQ(store->current(), (CurrentPair{"did:plc:a", "s1"}));
  // Nothing but the open has run since put, so the open itself must have rewritten the file.
  std::string text = slurp(file());
  EXPECT_EQ(text.find("\"AT\""), std::string::npos) << text;
  EXPECT_EQ(text.find("VERIFIER"), std::string::npos) << text;
  ASSERT_TRUE(keyring_entry());
  EXPECT_NE(keyring_entry()->find("VERIFIER"), std::string::npos);
  // This open meets a file already moved and has to join its record with the keyring entry.
  auto later = FileAuthStore::open(folder());
  EXPECT_EQ(later->get_session("did:plc:a", "s1")->value("refresh_token", ""), "RT");
}

TEST_F(Store, AKeyringThatRefusesLosesNothingAndSaysSo) {
  // An older file while the keyring refuses: it stays as it is, secrets
  // included, through the open and through a later change.
  put(file(), legacy_file());
  auto store = FileAuthStore::open(folder(), refusing_keyring());
  // The file must match byte for byte: with the keyring refusing, it holds the only lasting copy
  // of the tokens.
  EXPECT_EQ(slurp(file()), legacy_file());
  EXPECT_EQ(store->get_session("did:plc:a", "s1")->value("access_token", ""), "AT");
  // Any save has to put the secrets in the keyring before it rewrites the file. The other way
  // round, a refusal would leave the tokens in neither place.
  auto changed = store->set_current(std::nullopt);
  ASSERT_FALSE(changed.ok());
  EXPECT_NE(changed.error().find("keyring"), std::string::npos) << changed.error();
  // The keyring's own reason has to come through, not just the fact that it failed.
  EXPECT_NE(changed.error().find("locked collection"), std::string::npos) << changed.error();
  EXPECT_EQ(slurp(file()), legacy_file());
  EXPECT_FALSE(store->current()) << "the change stays in memory";

  // Clearing needs the entry removed: refused too, and reported.
  auto cleared = store->clear();
  ASSERT_FALSE(cleared.ok());
  EXPECT_NE(cleared.error().find("keyring"), std::string::npos);
}

TEST_F(Store, AFileThatCannotBeWrittenIsAnIoError) {
  // A plain file in the folder's place stops its creation even for root, whom read-only
  // permissions wouldn't stop.
  put(tmp_.path() / "blocked", "a file where the folder should be");
  // Opening still gives a usable, empty store; the fault only shows at the first save.
  auto store = FileAuthStore::open(tmp_.path() / "blocked" / "oauth");
  auto saved = store->set_current(CurrentPair{"did:plc:a", "s1"});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().rfind("I/O error: ", 0), 0u) << saved.error();
  // As with a refused keyring, a failed save doesn't undo the change in memory.
  EXPECT_EQ(store->current(), (CurrentPair{"did:plc:a", "s1"}));
}

}  // namespace
