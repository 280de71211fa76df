// The OAuth client against a stand-in of the account's servers on
// 127.0.0.1, with the real keyring: the whole login, the session's
// requests, refreshes, restore in a later run, sign-out, and the redirects
// and token answers a hostile server could send.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "oauth/client.hpp"
#include "oauth_stand_in.hpp"
#include "platform/keyring.hpp"
#include "platform/url.hpp"
#include "test_support.hpp"

namespace {

using namespace tolvane;
using namespace tolvane::oauth;
using test::OAuthStandIn;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A failed read and a missing entry both come back as nullopt, so callers can't tell them apart.
// The entry lives in the session's keyring and not in the test's folder, so the tests here share
// it.
std::optional<std::string> keyring_entry() {
  auto read = keyring::read("io.tolvane.oauth", "store_secrets");
  return read ? *read : std::nullopt;
}

// The redirect must parse, as the result is used unchecked. Parameters it lacks stay unset, and of
// a repeated one the last value counts.
CallbackParams params_of(const std::string& redirect) {
  CallbackParams p;
  auto parsed = url::parse(redirect);
  for (auto& [k, v] : parsed->query_pairs()) {
    if (k == "code") p.code = v;
    if (k == "state") p.state = v;
    if (k == "iss") p.iss = v;
  }
  return p;
}

// Looks for the names of secret fields and for beginnings of token values. The "d", the private
// part of a JSON Web Key, is searched with its quotes, as the bare letter occurs in ordinary
// words. An empty text passes, and slurp gives one for a file it can't open.
void expect_no_secret_in(const std::string& text) {
  for (const char* secret : {"access_token", "refresh_token", "pkce_verifier", "dpop_key", "\"d\"", "at-", "rt-"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
}

// An offset is subtracted to reach UTC: at +01:00 the same clock time is 3600 seconds earlier,
// 1797483600 - 3600 = 1797480000, and at -05:30 it is 19800 seconds later, 1797503400. A fraction
// is dropped. A text without a zone, with a space for the "T" or with anything after the zone
// gives no time at all.
TEST(ExpiryTimes, ReadAsStoredFilesWriteThem) {
  // Seconds from python's datetime, for the same texts.
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"2026-12-17T05:00:00Z", 1797483600},
      {"2026-12-17T05:00:00.123456789Z", 1797483600},
      {"2026-12-17T05:00:00+00:00", 1797483600},
      {"2026-12-17T05:00:00+01:00", 1797480000},
      {"2026-12-17T05:00:00-05:30", 1797503400},
      {"1999-12-31T23:59:59Z", 946684799},
      {"2026-12-17T05:00:00", std::nullopt},
      {"2026-12-17 05:00:00Z", std::nullopt},
      {"2026-12-17T05:00:00Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_time(c.text), c.seconds) << c.text;
  EXPECT_EQ(format_time(1797483600), "2026-12-17T05:00:00Z");
}

// Calling open again over the same folder plays the part of a later or parallel run, since the two
// OAuth objects share the session file and the keyring but no memory. The keyring entry outlives
// the folder, so SetUp removes it; otherwise an earlier test's secrets would meet a fresh session
// file.
class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keyring::remove("io.tolvane.oauth", "store_secrets").ok()) << "run inside scripts/test-session.sh";
    stand_in_.add_account({"did:plc:alice", "alice.test", ""});
  }
  std::shared_ptr<OAuth> open() {
    auto made = OAuth::create(folder(), stand_in_.config());
    EXPECT_TRUE(made.ok());
    return *made;
  }
  std::filesystem::path folder() const { return tmp_.path() / "oauth"; }

  // A login for alice up to the redirect.
  std::string start(OAuth& oauth, const std::string& input = "alice.test") {
    // The result is the redirect that follows the approval. A failed authorize is reported here
    // and gives an empty text.
    auto link = oauth.client().authorize(input);
    EXPECT_TRUE(link.ok()) << link.error();
    return link ? stand_in_.approve(*link) : "";
  }

  test::TempDir tmp_;
  OAuthStandIn stand_in_;
};

TEST_F(Client, LoginRequestsRestoreAndSignOut) {
  auto oauth = open();
  // authorize sends the login's parameters to the server ahead of the link, as a pushed
  // authorization request. The scope, challenge and hint are therefore checked in last_par and not
  // in the link.
  auto link = oauth->client().authorize("alice.test");
  ASSERT_TRUE(link.ok()) << link.error();
  EXPECT_EQ(link->rfind(stand_in_.base() + "/oauth/authorize?", 0), 0u) << *link;
  EXPECT_NE(link->find("client_id=https%3A%2F%2Ftolvane.io%2Foauth-client-metadata.json"), std::string::npos);
  auto par = stand_in_.last_par();
  EXPECT_EQ(par["scope"], "atproto repo:io.tolvane.rating");
  EXPECT_EQ(par["code_challenge_method"], "S256");
  EXPECT_EQ(par["login_hint"], "alice.test");
  EXPECT_EQ(stand_in_.counts().nonce_challenges, 1);  // the server's nonce, asked once, then used

  // The pending request: its verifier and key in the keyring only, and
  // its challenge the verifier's.
  auto pending = oauth->store().snapshot().pending;
  ASSERT_EQ(pending.size(), 1u);
  // This refers into the local copy, so it stays valid when finish removes the request from the
  // store.
  const Record& request = pending.begin()->second;
  EXPECT_EQ(pkce_challenge(request["pkce_verifier"].get<std::string>()), par["code_challenge"]);
  expect_no_secret_in(slurp(folder() / "session.json"));
  ASSERT_TRUE(keyring_entry());
  EXPECT_NE(keyring_entry()->find(request["pkce_verifier"].get<std::string>()), std::string::npos);

  auto session = oauth->finish(params_of(stand_in_.approve(*link)));
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ((*session)->did(), "did:plc:alice");
  EXPECT_EQ((*session)->handle(), "alice.test");
  EXPECT_EQ((*session)->host_url(), stand_in_.base());
  EXPECT_EQ(oauth->store().current(), (CurrentPair{"did:plc:alice", (*session)->session_id()}));
  EXPECT_TRUE(oauth->store().snapshot().pending.empty());
  std::string file = slurp(folder() / "session.json");
  expect_no_secret_in(file);
  EXPECT_NE(file.find("\"current\":[\"did:plc:alice\""), std::string::npos) << file;
  std::string access = (*session)->record()["access_token"];
  EXPECT_NE(keyring_entry()->find(access), std::string::npos);

  // A request to the data server: its nonce is asked for once, then used.
  http::Request get;
  get.url = stand_in_.base() + "/xrpc/com.atproto.repo.listRecords?repo=did:plc:alice";
  auto answer = (*session)->send(get);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->status, 200) << answer->body;
  auto again = (*session)->send(get);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status, 200);
  // Two in all: one from the login, one from the data server on the first request. The second
  // request adds none, as the nonce is used again.
  EXPECT_EQ(stand_in_.counts().nonce_challenges, 2);
  EXPECT_EQ(stand_in_.counts().xrpc_ok, 2);
  // The token goes to the account's own server only.
  http::Request elsewhere;
  elsewhere.url = stand_in_.server().url("/xrpc/com.atproto.repo.listRecords");  // 127.0.0.1, not localhost
  std::size_t sent = stand_in_.server().requests().size();
  auto refused = (*session)->send(elsewhere);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("not the account's server"), std::string::npos) << refused.error();
  EXPECT_EQ(stand_in_.server().requests().size(), sent);

  // A later run restores the session from the file and the keyring.
  oauth.reset();
  auto later = open();
  auto restored = later->session();
  ASSERT_TRUE(restored.ok()) << restored.error();
  ASSERT_TRUE(restored->has_value());
  auto third = (**restored)->send(get);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->status, 200);
  auto same = later->session();
  // The pointers are compared, not the contents. Two live copies of one session would start with
  // the same refresh token, and a refresh by one would leave the other with a spent token.
  EXPECT_EQ(same->value(), restored->value()) << "repeated restores share the live session";

  // Sign-out revokes the refresh token and leaves nothing behind.
  std::string refresh = (**restored)->record()["refresh_token"];
  ASSERT_TRUE(later->sign_out().ok());
  EXPECT_EQ(stand_in_.counts().revoked, std::vector<std::string>{refresh});
  auto gone = later->session();
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  // The file stays, with empty maps and a null current, while the keyring entry is removed
  // outright.
  EXPECT_EQ(slurp(folder() / "session.json"), R"({"sessions":{},"pending":{},"current":null})");
  EXPECT_FALSE(keyring_entry());
}

TEST_F(Client, HostileRedirectsAndTokenAnswersFinishNothing) {
  stand_in_.add_account({"did:plc:mallory", "mallory.test", ""});
  // Each case starts a good login and then spoils it in one way: change edits the redirect's
  // parameters, knob alters what the server answers. The text in says is the part of the error
  // that shows the login failed for the intended reason.
  struct Case {
    const char* what;
    std::function<void(CallbackParams&)> change;
    std::function<void()> knob;
    const char* says;
  } cases[] = {
      {"no state", [](CallbackParams& p) { p.state.reset(); }, [] {}, "no state"},
      {"unknown state", [](CallbackParams& p) { p.state = "other"; }, [] {}, "unknown state"},
      {"no issuer", [](CallbackParams& p) { p.iss.reset(); }, [] {}, "doesn't name its authorization server"},
      {"another issuer", [](CallbackParams& p) { p.iss = "https://evil.example"; }, [] {}, "another authorization server"},
      {"bearer token", [](CallbackParams&) {}, [&] { stand_in_.set_token_type("Bearer"); }, "not DPoP"},
      {"another account", [](CallbackParams&) {}, [&] { stand_in_.set_sub("did:plc:mallory"); },
       "the token is for did:plc:mallory, not for the account the login was started for (did:plc:"},
      {"a code the server refuses", [](CallbackParams& p) { p.code = "forged"; }, [] {}, "refused the code"},
  };
  for (const auto& c : cases) {
    stand_in_.set_token_type("DPoP");
    stand_in_.set_sub(std::nullopt);
    auto oauth = open();
    auto params = params_of(start(*oauth));
    c.change(params);
    c.knob();
    auto finished = oauth->finish(params);
    ASSERT_FALSE(finished.ok()) << c.what;
    EXPECT_EQ(finished.error().rfind("Couldn't finish the login: ", 0), 0u) << finished.error();
    EXPECT_NE(finished.error().find(c.says), std::string::npos) << c.what << ": " << finished.error();
    EXPECT_FALSE(oauth->store().current()) << c.what;
    EXPECT_TRUE(oauth->store().snapshot().sessions.empty()) << c.what;
  }
}

TEST_F(Client, HostileTokenBodiesGiveClearErrorsAndChangeNothing) {
  auto token = [](const std::string& body) { return test::HttpReply::json(200, body); };
  // A thousand arrays inside one another are well-formed JSON of 2000 characters, so it is the
  // depth that is refused and not the syntax.
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  test::HttpReply huge = token(R"({"access_token":")" + std::string(300 * 1024, 'a') + R"("})");
  // In the case with a repeated key, "sub" names alice first and mallory last. A parser that
  // quietly kept one of them would decide whose login this is, so the duplicate itself has to be
  // an error.
  struct Case {
    const char* what;
    test::HttpReply reply;
    const char* says;
  } cases[] = {
      {"not JSON", token("<html>oops</html>"), "doesn't read"},
      {"nested deep", token(deep), "doesn't read"},
      {"larger than any token answer", huge, "larger than"},
      {"a key given twice",
       token(R"({"access_token":"a","token_type":"DPoP","sub":"did:plc:alice","sub":"did:plc:mallory"})"), "duplicate"},
      {"expiry as text", token(R"({"access_token":"a","token_type":"DPoP","sub":"did:plc:alice","expires_in":"soon"})"),
       "expires_in"},
      {"no access token", token(R"({"token_type":"DPoP","sub":"did:plc:alice"})"), "access_token"},
      {"subject not a DID", token(R"({"access_token":"a","token_type":"DPoP","sub":"alice"})"), "not a DID"},
      {"an array", token("[]"), "not an object"},
      {"an error status", test::HttpReply::json(500, R"({"error":"server_error"})"), "500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    auto oauth = open();
    auto params = params_of(start(*oauth));
    // The login is started against the ordinary server; the canned answer is in place just while
    // finish asks for the token.
    stand_in_.set_token_reply(c.reply);
    auto finished = oauth->finish(params);
    stand_in_.set_token_reply(std::nullopt);
    ASSERT_FALSE(finished.ok()) << c.what;
    EXPECT_NE(finished.error().find(c.says), std::string::npos) << c.what << ": " << finished.error().substr(0, 300);
    // The bound keeps the server's answer from being carried whole into the message: the nested
    // one has 2000 characters, the large one more than 300 * 1024 = 307200.
    EXPECT_LT(finished.error().size(), 1000u) << c.what;
    EXPECT_FALSE(oauth->store().current()) << c.what;
    EXPECT_TRUE(oauth->store().snapshot().sessions.empty()) << c.what;
  }
}

TEST_F(Client, AKeyringThatRefusesTheSecretsStopsTheLoginWithItsReason) {
  SecretSlot refusing;
  refusing.read = [] { return Result<std::optional<std::string>>(std::optional<std::string>()); };
  refusing.write = [](const std::string&) { return Status(fail("Cannot create an item in a locked collection")); };
  refusing.remove = [] { return Status(); };
  auto oauth = OAuth::create(folder(), stand_in_.config(), refusing);
  ASSERT_TRUE(oauth.ok());
  auto link = (*oauth)->client().authorize("alice.test");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error(), "couldn't keep the login's secrets in the keyring: Cannot create an item in a locked collection");
  // Nothing is written to disk when the secrets couldn't be kept; a stored request without its
  // verifier could not be finished later.
  EXPECT_FALSE(std::filesystem::exists(folder() / "session.json"));
}

TEST_F(Client, LoginFromAServerAddressChecksTheAccountsOwnServer) {
  // Bob's data server is another one, with an authorization server of its own.
  OAuthStandIn elsewhere;
  stand_in_.add_account({"did:plc:bob", "bob.test", elsewhere.base()});
  stand_in_.set_sub("did:plc:bob");
  auto oauth = open();
  // An address as input names no account, so no login hint is sent and the account is known only
  // from the token's "sub". finish then has to check that bob's own data server uses this
  // authorization server, or a server could sign in an account it doesn't host.
  auto redirect = start(*oauth, stand_in_.base());
  EXPECT_TRUE(stand_in_.counts().login_hints.empty());
  auto refused = oauth->finish(params_of(redirect));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("doesn't use this authorization server"), std::string::npos) << refused.error();
  EXPECT_FALSE(oauth->store().current());

  // An account the server does host signs in by the server's address.
  stand_in_.set_sub("did:plc:alice");
  auto session = oauth->finish(params_of(start(*oauth, stand_in_.base() + "/")));
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ((*session)->did(), "did:plc:alice");
}

TEST_F(Client, RefreshesAreSerialisedStoredAndNeverReplayed) {
  auto oauth = open();
  auto session = oauth->finish(params_of(start(*oauth)));
  ASSERT_TRUE(session.ok()) << session.error();
  std::string first_refresh = (*session)->record()["refresh_token"];

  // Another run's copy of the same session, loaded before the refresh.
  auto other_run = open();
  // Restored before the refresh, so this copy keeps the first refresh token in memory and doesn't
  // learn of the new one.
  auto other = other_run->session();
  ASSERT_TRUE(other.ok() && other->has_value());

  stand_in_.expire_access_tokens();
  http::Request get;
  get.url = stand_in_.base() + "/xrpc/com.atproto.repo.listRecords";
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes its own element, so no lock is needed;
  // the join comes before the read. The index is captured by value because the loop variable
  // changes while the threads run. A failed send leaves -1.
  std::vector<int> statuses(4, 0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto r = (*session)->send(get);
      statuses[i] = r ? static_cast<int>(r->status) : -1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(statuses, std::vector<int>(4, 200));
  // The four requests start with the same expired token, yet one refresh has to serve them all: a
  // second one with the old refresh token would be refused as a replay, as the other run shows
  // below.
  EXPECT_EQ(stand_in_.counts().token_refresh, 1) << "one refresh for all four requests";
  auto stored = oauth->store().get_session("did:plc:alice", (*session)->session_id());
  ASSERT_TRUE(stored);
  EXPECT_NE((*stored)["refresh_token"], first_refresh);
  EXPECT_EQ((*stored)["refresh_token"], (*session)->record()["refresh_token"]);
  EXPECT_NE(keyring_entry()->find((*stored)["refresh_token"].get<std::string>()), std::string::npos);

  // The other run still holds the spent refresh token: the server refuses it.
  auto replayed = (**other)->send(get);
  ASSERT_FALSE(replayed.ok());
  EXPECT_NE(replayed.error().find("Refresh token replayed"), std::string::npos) << replayed.error();

  // A session whose token has lapsed is renewed as it is restored.
  stand_in_.set_expires_in(0);
  // The zero lifetime applies to the tokens of this new login, which becomes the current session
  // and is therefore the one next_run restores.
  auto short_lived = oauth->finish(params_of(start(*oauth)));
  ASSERT_TRUE(short_lived.ok());
  auto next_run = open();
  // Earlier refreshes are in the total, so the restore is measured against it and must add exactly
  // one.
  int before = stand_in_.counts().token_refresh;
  auto restored = next_run->session();
  ASSERT_TRUE(restored.ok() && restored->has_value()) << (restored.ok() ? "" : restored.error());
  EXPECT_EQ(stand_in_.counts().token_refresh, before + 1);
}

TEST_F(Client, ASessionFileFromBeforeTheKeyringStillWorks) {
  auto oauth = open();
  auto session = oauth->finish(params_of(start(*oauth)));
  ASSERT_TRUE(session.ok());
  // The file as older versions wrote it: whole records, secrets inside,
  // and nothing in the keyring.
  StoreFile old = oauth->store().snapshot();
  Record doc = {{"sessions", Record::object()}, {"pending", Record::object()},
                {"current", {old.current->first, old.current->second}}};
  for (auto& [key, record] : old.sessions) doc["sessions"][key] = record;
  oauth.reset();
  {
    std::ofstream(folder() / "session.json") << doc.dump();
  }
  ASSERT_TRUE(keyring::remove("io.tolvane.oauth", "store_secrets").ok());

  // Opening the store is enough to move the secrets: the file and the keyring are checked before
  // session is called. The request at the end shows that the moved secrets still work.
  auto later = open();
  expect_no_secret_in(slurp(folder() / "session.json"));
  ASSERT_TRUE(keyring_entry());
  auto restored = later->session();
  ASSERT_TRUE(restored.ok() && restored->has_value()) << (restored.ok() ? "none" : restored.error());
  http::Request get;
  get.url = stand_in_.base() + "/xrpc/com.atproto.repo.listRecords";
  auto answer = (**restored)->send(get);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->status, 200);
}

TEST_F(Client, RestoreFailuresAndSignOutWithoutTheServer) {
  auto oauth = open();
  auto session = oauth->finish(params_of(start(*oauth)));
  ASSERT_TRUE(session.ok());

  // The keyring lost the secrets: the session can't be restored, and the
  // store stays as it was.
  ASSERT_TRUE(keyring::remove("io.tolvane.oauth", "store_secrets").ok());
  auto later = open();
  auto restored = later->session();
  // Lost secrets give an error and not an empty result, which would mean that nobody is signed in.
  // The current entry is kept, so the login isn't silently forgotten.
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().rfind("Your login has ended, please connect again (", 0), 0u) << restored.error();
  EXPECT_TRUE(later->store().current());

  // Sign-out with the server gone still forgets everything.
  stand_in_.server().stop();
  // Both the server and the session's secrets are gone by now, so the refresh token can't be
  // revoked. Sign-out still reports success and clears the store, or the user would be stuck with
  // a login that no longer works.
  auto run = open();
  ASSERT_TRUE(run->sign_out().ok());
  EXPECT_FALSE(run->store().current());
  EXPECT_TRUE(run->store().snapshot().sessions.empty());
}

}  // namespace
