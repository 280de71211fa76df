// The account as the settings and the real desktop keyring hold it (run
// inside scripts/test-session.sh): readers, the token store, the one-time
// move of legacy tokens, and keyring failures that are reported, not hidden.

#include <gtest/gtest.h>

#include <cstdlib>

#include "atp/account.hpp"
#include "platform/keyring.hpp"
#include "test_support.hpp"

namespace {

using namespace tolvane;

// A fresh database in its own temporary directory. `dir` must be declared before `state`: members
// initialize in that order and the constructor opens a file inside `dir`; on destruction the
// database goes before its directory.
struct Db {
  test::TempDir dir;
  DbState state;
  Db() : state(database::open_db(dir.file("t.db")).value()) {}
  void set(std::string_view key, std::string_view value) {
    // The dereference needs an open connection, so this can't be used after `state.close()`. A
    // failed assertion only leaves `set`, not the calling test.
    ASSERT_TRUE(*state.with_conn([&](GraphConnection& c) { return database::save_config(c, key, value); }));
  }
  std::string get(std::string_view key) {
    return state.with_conn([&](GraphConnection& c) { return database::get_config(c, key); })->value();
  }
};

std::string entry(const char* account) {
  auto r = keyring::read("io.tolvane.atp", account);
  return r.ok() && *r ? **r : "<none>";
}

class Account : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the removals, so that a run outside the test session leaves the user's
    // own keyring entries alone.
    if (!std::getenv("TOLVANE_IN_TEST_SESSION")) GTEST_SKIP() << "needs the keyring of scripts/test-session.sh";
    // The keyring outlives a single test, unlike `db`, so tokens left by an earlier one are
    // removed first. Removing an absent entry must count as success here.
    ASSERT_TRUE(keyring::remove("io.tolvane.atp", "access_jwt").ok());
    ASSERT_TRUE(keyring::remove("io.tolvane.atp", "refresh_jwt").ok());
  }
  Db db;
  atp::TokenKeyring desktop = atp::TokenKeyring::desktop();
};

// Starts from the desktop keyring and replaces the changing calls, so reads still reach real
// entries unless `reads` is false. Nothing can be stored or removed through it.
atp::TokenKeyring failing(bool reads = true) {
  auto k = atp::TokenKeyring::desktop();
  k.write = [](const std::string&, const std::string&) -> Status { return fail("Cannot create an item in a locked collection"); };
  k.remove = [](const std::string&) -> Status { return fail("The name org.freedesktop.secrets was not provided"); };
  if (!reads) k.read = [](const std::string&) -> Result<std::optional<std::string>> { return fail("no bus"); };
  return k;
}

TEST_F(Account, Readers) {
  auto none = atp::get_atp_session(db.state, desktop);
  ASSERT_TRUE(none.ok());
  // Two layers: the call succeeds, and the optional inside is empty. Having no account is not an
  // error.
  EXPECT_FALSE(*none);
  EXPECT_EQ(*atp::auth_method(db.state), "");

  // Without a DID there is no account, whatever else is stored.
  db.set("atp_handle", "me.test");
  ASSERT_TRUE(keyring::write("io.tolvane.atp", "access_jwt", "a").ok());
  EXPECT_FALSE(*atp::get_atp_session(db.state, desktop));

  db.set("atp_did", "did:plc:me");
  // An empty handle doesn't undo the account; the DID alone decides whether there is one.
  db.set("atp_handle", "");
  auto s = atp::get_atp_session(db.state, desktop);
  ASSERT_TRUE(s.ok() && *s);
  EXPECT_EQ((*s)->did, "did:plc:me");
  EXPECT_EQ((*s)->handle, "");
  EXPECT_EQ((*s)->access_jwt, "a");
  // No refresh token was stored, and that reads as empty text instead of failing the whole
  // session.
  EXPECT_EQ((*s)->refresh_jwt, "");
  // The page gets the DID and handle only; the access token "a" held by the same session must not
  // appear.
  EXPECT_EQ(atp::page_form(**s).dump(), R"({"did":"did:plc:me","handle":""})");

  for (auto [text, oauth] : {std::pair{"oauth", true}, std::pair{"OAuth", false}, std::pair{" oauth", false},
                             std::pair{"", false}, std::pair{"oauth ", false}})
    EXPECT_EQ(atp::is_oauth(text), oauth) << text;

  // Comes last because `db.set` and `db.get` need an open connection. Both readers must pass the
  // error on rather than report an empty account.
  db.state.close();
  EXPECT_EQ(atp::get_atp_session(db.state, desktop).error(), "database is busy (syncing)");
  EXPECT_EQ(atp::auth_method(db.state).error(), "database is busy (syncing)");
}

TEST_F(Account, LegacyTokensMoveIntoTheKeyringOnce) {
  db.set("atp_did", "did:plc:me");
  db.set("atp_access_jwt", "old-access");
  db.set("atp_refresh_jwt", "old-refresh");

  // While the keyring refuses them, they stay where they are.
  auto blocked = atp::get_atp_session(db.state, failing());
  ASSERT_TRUE(blocked.ok() && *blocked);
  EXPECT_EQ((*blocked)->access_jwt, "old-access");
  EXPECT_EQ(db.get("atp_access_jwt"), "old-access");
  EXPECT_EQ(entry("access_jwt"), "<none>");

  // The same call with a working keyring returns the tokens and moves them: both settings end up
  // empty and both entries filled.
  auto first = atp::get_atp_session(db.state, desktop);
  ASSERT_TRUE(first.ok() && *first);
  EXPECT_EQ((*first)->access_jwt, "old-access");
  EXPECT_EQ((*first)->refresh_jwt, "old-refresh");
  EXPECT_EQ(db.get("atp_access_jwt"), "");
  EXPECT_EQ(db.get("atp_refresh_jwt"), "");
  EXPECT_EQ(entry("access_jwt"), "old-access");
  EXPECT_EQ(entry("refresh_jwt"), "old-refresh");

  // The settings are empty by now, so these values can only come from the keyring.
  auto later = atp::get_atp_session(db.state, desktop);
  EXPECT_EQ((*later)->access_jwt, "old-access");
  EXPECT_EQ((*later)->refresh_jwt, "old-refresh");

  // A keyring that can't be read gives empty tokens.
  auto unreadable = atp::get_atp_session(db.state, failing(false));
  // The legacy settings were emptied by the move, so there is nothing to fall back on, yet the
  // account itself is still returned.
  EXPECT_EQ((*unreadable)->access_jwt, "");
}

TEST_F(Account, TokenStoreAndItsFailures) {
  auto stored = db.state.with_conn([&](GraphConnection& c) {
    return atp::store_tokens(c, desktop, {"new-access", "new-refresh"});
  });
  ASSERT_TRUE(stored->ok());
  EXPECT_EQ(entry("access_jwt"), "new-access");
  EXPECT_EQ(entry("refresh_jwt"), "new-refresh");

  // A keyring that refuses the pair: reported, and legacy settings kept.
  db.set("atp_access_jwt", "legacy");
  auto refused = db.state.with_conn([&](GraphConnection& c) {
    return atp::store_tokens(c, failing(), {"x", "y"});
  });
  ASSERT_FALSE(refused->ok());
  // The keyring's own message follows a fixed prefix, so the user sees the cause.
  EXPECT_EQ(refused->error(),
            "Couldn't keep the login in the keyring: Cannot create an item in a locked collection");
  // The legacy setting may be cleared only after the keyring has accepted the new pair; otherwise
  // a refusal would lose the login.
  EXPECT_EQ(db.get("atp_access_jwt"), "legacy");
  EXPECT_EQ(entry("access_jwt"), "new-access");

  auto not_removed = db.state.with_conn([&](GraphConnection& c) { return atp::clear_tokens(c, failing()); });
  ASSERT_FALSE(not_removed->ok());
  EXPECT_EQ(not_removed->error(),
            "Couldn't remove the login from the keyring: The name org.freedesktop.secrets was not provided");

  // Clearing covers both places: the two keyring entries and the "legacy" value set above.
  auto cleared = db.state.with_conn([&](GraphConnection& c) { return atp::clear_tokens(c, desktop); });
  ASSERT_TRUE(cleared->ok());
  EXPECT_EQ(entry("access_jwt"), "<none>");
  EXPECT_EQ(entry("refresh_jwt"), "<none>");
  EXPECT_EQ(db.get("atp_access_jwt"), "");
}

}  // namespace
