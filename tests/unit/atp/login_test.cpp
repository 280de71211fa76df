// The OAuth login flow with a real store, the real keyring and a stand-in
// of the account's servers: the start, the redirect's parameters, the
// completion that records the account, the event and its hand-over, and
// the session the account's requests use.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "atp/commands.hpp"
#include "atp/login.hpp"
#include "database/database.hpp"
#include "oauth_stand_in.hpp"
#include "platform/keyring.hpp"
#include "test_support.hpp"

namespace {

using namespace tolvane;
using test::OAuthStandIn;

// The log line drops everything from the "?" on, which keeps the code and state out of the log.
// The redirect is matched by prefix, so "callbackextra" counts as a login redirect too.
TEST(OAuthLinks, LogLines) {
  EXPECT_EQ(oauth::link_received_line("io.tolvane:/oauth/callback?code=secret&state=s"),
            "[oauth] link received: io.tolvane:/oauth/callback (login redirect, finishing the login)");
  EXPECT_EQ(oauth::link_received_line("io.tolvane:/oauth/callbackextra"),
            "[oauth] link received: io.tolvane:/oauth/callbackextra (login redirect, finishing the login)");
  EXPECT_EQ(oauth::link_received_line("io.tolvane:/other?x=1"),
            "[oauth] link received: io.tolvane:/other (not the login redirect, ignored)");
}

// Pins which parameter wins. An error beats a code, and a description beats the error's name. Of
// repeated errors the first is used, but of repeated codes the last: `code=a&code=b+c` gives "b
// c", with the plus decoded to a space.
TEST(OAuthLinks, CallbackParameters) {
  struct Case {
    const char* link;
    const char* error;  // or null
    const char* code = "";
    std::optional<std::string> state = std::nullopt;
    std::optional<std::string> iss = std::nullopt;
  } cases[] = {
      {"io.tolvane:/oauth/callback?error=access_denied", "Login was cancelled."},
      {"io.tolvane:/oauth/callback?error=access_denied&error_description=User+said+no", "Login failed: User said no"},
      {"io.tolvane:/oauth/callback?error=first&error=second&code=c", "Login failed: first"},
      {"io.tolvane:/oauth/callback?error_description=only%20this", "Login failed: only this"},
      {"io.tolvane:/oauth/callback?state=s", "The login didn't return a code."},
      {"io.tolvane:/oauth/callback", "The login didn't return a code."},
      {"io.tolvane:/oauth/callback?code=a&code=b+c&state=s&iss=https%3A%2F%2Fas.example", nullptr, "b c", "s",
       "https://as.example"},
      {"io.tolvane:/oauth/callbackmore?code=x", nullptr, "x"},
  };
  for (const auto& c : cases) {
    auto params = oauth::callback_params(c.link);
    // A null `error` marks a link that must parse; the fields a case leaves out then expect an
    // empty code and no state or issuer.
    if (c.error) {
      ASSERT_FALSE(params.ok()) << c.link;
      EXPECT_EQ(params.error(), c.error) << c.link;
    } else {
      ASSERT_TRUE(params.ok()) << c.link << ": " << params.error();
      EXPECT_EQ(params->code, c.code);
      EXPECT_EQ(params->state, c.state);
      EXPECT_EQ(params->iss, c.iss);
    }
  }
  auto broken = oauth::callback_params("not a link");
  ASSERT_FALSE(broken.ok());
  // `rfind` with position 0 tests for a prefix, so the rest of the message is left open.
  EXPECT_EQ(broken.error().rfind("invalid URL", 0), 0u) << broken.error();
  // Outer whitespace goes first, then every leading "@", not just one.
  EXPECT_EQ(oauth::normalize_handle(" \t@@alice.test \n"), "alice.test");
  // Unicode spaces at either end go too; inner ones and a lone byte stay.
  EXPECT_EQ(oauth::normalize_handle("\u00A0\u3000@alice.test\u2003"), "alice.test");
  // "\xC2" would begin a two-byte UTF-8 character such as the no-break space, but nothing follows
  // it, so it must not be taken for a space and trimmed.
  EXPECT_EQ(oauth::normalize_handle("@ali ce\xC2"), "ali ce\xC2");
}

// Records what the app asks of the desktop. The mutex guards both lists and `refuse_open` inside
// the overrides, since a login may finish on another thread while a test polls `events`.
struct FakePlatform : ShellPlatform {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> opened;
  bool refuse_open = false;
  void deliver_event(const std::string& e, const std::string& p) override {
    std::lock_guard lock(mutex);
    events.emplace_back(e, p);
  }
  Status open_with_default(const std::string& uri) override {
    std::lock_guard lock(mutex);
    // A refused link isn't recorded, so `opened` holds only links that reached the browser.
    if (refuse_open) return fail("no browser here");
    opened.push_back(uri);
    return {};
  }
  Status write_clipboard_text(const std::string&) override { return {}; }
  void present_main_window() override {}
  std::optional<Json> window_query(std::string_view) override { return std::nullopt; }
};

class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to run before `OAuth::create` below, so that the new store doesn't meet secrets an
    // earlier test left in the shared keyring.
    ASSERT_TRUE(keyring::remove("io.tolvane.oauth", "store_secrets").ok()) << "run inside scripts/test-session.sh";
    stand_in_.add_account({"did:plc:alice", "alice.test", ""});
    app_.set_platform(platform_);
    auto opened = database::open_db(tmp_.file("tolvane.db"));
    ASSERT_TRUE(opened.ok()) << opened.error();
    // Shared with the app, so a test can read settings from, or close, the same database the login
    // writes to.
    db_ = std::make_shared<DbState>(std::move(*opened));
    app_.manage(db_);
    auto oauth = oauth::OAuth::create(tmp_.path() / "oauth", stand_in_.config());
    ASSERT_TRUE(oauth.ok());
    state_ = std::make_shared<OAuthState>(*oauth);
    app_.manage(state_);
  }

  // Dereferences the connection result, so it is unusable once a test has closed `db_`.
  std::string setting(const char* key) {
    return *db_->with_conn([&](GraphConnection& c) { return database::get_config(c, key).value(); });
  }

  // The "atp-login" events sent so far, once there are at least `n` events.
  std::vector<Json> events(std::size_t n) {
    tolvane::test::wait_until([&] {
      std::lock_guard lock(platform_->mutex);
      return platform_->events.size() >= n;
    });
    // Locked again because the wait's lock ended with each poll, and an event could arrive while
    // the list is being read.
    std::lock_guard lock(platform_->mutex);
    std::vector<Json> out;
    for (auto& [name, payload] : platform_->events) {
      if (name == "atp-login") out.push_back(Json::parse(payload));
    }
    return out;
  }

  // oauth_start, then what the browser brings back.
  std::string start_and_approve(const std::string& typed) {
    auto started = oauth::oauth_start(app_, *state_, typed);
    // `ASSERT_TRUE` can't be used in a function that returns a value, so a failed start goes on
    // and may yield an empty redirect.
    EXPECT_TRUE(started.ok()) << started.error();
    // Taken only after `oauth_start` returns: `open_with_default` locks the same non-recursive
    // mutex, and holding it earlier would block.
    std::lock_guard lock(platform_->mutex);
    return platform_->opened.empty() ? "" : stand_in_.approve(platform_->opened.back());
  }

  // Declared first so that it is destroyed last, after the members whose files lie inside it.
  test::TempDir tmp_;
  OAuthStandIn stand_in_;
  AppHandle app_ = AppHandle::create({"Tolvane", "0.1.0", "io.tolvane"}, {"io.tolvane"}, {2});
  std::shared_ptr<FakePlatform> platform_ = std::make_shared<FakePlatform>();
  std::shared_ptr<DbState> db_;
  std::shared_ptr<OAuthState> state_;
};

TEST_F(Login, ARedirectConnectsTheAccount) {
  // An earlier app-password login's tokens give way.
  ASSERT_TRUE(keyring::write("io.tolvane.atp", "access_jwt", "old-access").ok());
  db_->with_conn([](GraphConnection& c) { return database::save_config(c, "atp_refresh_jwt", "old-refresh").ok(); });

  std::string redirect = start_and_approve("  @@alice.test ");
  ASSERT_FALSE(redirect.empty());
  // The typed "  @@alice.test " is normalized before it is remembered and before it is sent to the
  // server as a hint.
  EXPECT_EQ(state_->pending_handle, "alice.test");
  EXPECT_EQ(stand_in_.counts().login_hints, std::vector<std::string>{"alice.test"});

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Both links go in one call. The expected output has the second link logged before "connected",
  // so finishing the login must not hold up the links after it.
  oauth::handle_urls(app_, {redirect, "io.tolvane:/elsewhere?secret=1"});
  // Waiting before the captures end matters: the "connected" line has to be printed before the
  // event is sent, or it would be missing from `out`.
  auto sent = events(1);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(sent.size(), 1u);
  // Compared as text, so the order of the keys counts, and `error` is present as null on success.
  EXPECT_EQ(sent[0].dump(), R"({"ok":true,"did":"did:plc:alice","handle":"alice.test","error":null})");
  EXPECT_EQ(out,
            "[oauth] link received: io.tolvane:/oauth/callback (login redirect, finishing the login)\n"
            "[oauth] link received: io.tolvane:/elsewhere (not the login redirect, ignored)\n"
            "[oauth] connected as @alice.test\n");
  EXPECT_EQ(err, "");

  EXPECT_EQ(setting("atp_did"), "did:plc:alice");
  EXPECT_EQ(setting("atp_handle"), "alice.test");
  EXPECT_EQ(setting("atp_auth"), "oauth");
  EXPECT_EQ(setting("atp_pds"), stand_in_.base());
  EXPECT_EQ(setting("atp_refresh_jwt"), "");
  // The read itself succeeds and finds no entry, which differs from a keyring that couldn't be
  // read.
  EXPECT_EQ(*keyring::read("io.tolvane.atp", "access_jwt"), std::nullopt);
  EXPECT_FALSE(state_->pending_handle);

  // The outcome is handed over once.
  EXPECT_EQ(oauth::oauth_take_result(*state_), sent[0]);
  // Taking the result also clears it, so a second caller gets null instead of the same login
  // again.
  EXPECT_EQ(oauth::oauth_take_result(*state_), Json(nullptr));

  // The account's requests get its session; another account's DID, as a
  // database from another installation holds it, is not connected here.
  auto session = atp::oauth_session(*state_->oauth_client, "did:plc:alice");
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ((*session)->did(), "did:plc:alice");
  auto other = atp::oauth_session(*state_->oauth_client, "did:plc:someone-else");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), atp::kNotConnectedHere);

  ASSERT_TRUE(state_->oauth_client->sign_out().ok());
  // Signing out also revokes at the server, once, and the session is gone for the same DID
  // afterwards.
  EXPECT_EQ(stand_in_.counts().revoked.size(), 1u);
  EXPECT_EQ(atp::oauth_session(*state_->oauth_client, "did:plc:alice").error(), atp::kNotConnectedHere);
}

// One started login is met by three bad redirects in turn. None may use it up, so each case still
// runs against the same waiting login.
TEST_F(Login, FailedRedirectsWriteNothingAndSaySo) {
  std::string redirect = start_and_approve("alice.test");
  // The second and third cases are cut from the genuine redirect: one has its state replaced by
  // "forged", the other ends before the issuer. Each is thus rejected for the one part that was
  // changed.
  struct Case {
    std::string link;
    std::string error;
  } cases[] = {
      {"io.tolvane:/oauth/callback?error=access_denied&state=x", "Login was cancelled."},
      {redirect.substr(0, redirect.find("state=")) + "state=forged&iss=" + stand_in_.base(),
       "Couldn't finish the login: no login is waiting for this redirect (unknown state)"},
      {redirect.substr(0, redirect.find("&iss=")),
       "Couldn't finish the login: the redirect doesn't name its authorization server"},
  };
  // Events pile up in the platform and are never cleared, so the third case waits for three and
  // looks at the newest.
  std::size_t n = 0;
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    oauth::handle_urls(app_, {c.link});
    auto sent = events(++n);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(sent.size(), n);
    EXPECT_EQ(sent.back()["ok"], false);
    EXPECT_EQ(sent.back()["error"], c.error);
    EXPECT_EQ(sent.back()["did"], nullptr);
    EXPECT_EQ(err, "[oauth] login failed: " + c.error + "\n");
    // Nothing was ever saved under these keys, and a missing setting reads as empty text.
    EXPECT_EQ(setting("atp_did"), "");
    EXPECT_EQ(setting("atp_auth"), "");
  }
  // The rejected redirects must leave no session in the OAuth store either, not just no settings.
  EXPECT_FALSE(state_->oauth_client->store().current());
  EXPECT_EQ(state_->pending_handle, "alice.test") << "a later, genuine redirect can still finish";
}

TEST_F(Login, AClosedDatabaseKeepsTheSessionAndReportsBusy) {
  std::string redirect = start_and_approve("alice.test");
  // Closed between the start and the redirect, so the login itself can complete and only recording
  // the account fails.
  db_->close();
  testing::internal::CaptureStderr();
  oauth::handle_urls(app_, {redirect});
  auto sent = events(1);
  // Ends the capture; the text is dropped because the event is what this test checks.
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["error"], "database is busy (syncing)");
  // The session lives in the OAuth store, apart from the database, so it survives although the
  // account couldn't be recorded.
  EXPECT_TRUE(state_->oauth_client->store().current());
}

TEST_F(Login, StartFailures) {
  auto unknown = oauth::oauth_start(app_, *state_, "nobody.test");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().rfind("Couldn't start the login: ", 0), 0u) << unknown.error();
  // The handle is remembered only once the login has been prepared, so an unknown account leaves
  // nothing behind.
  EXPECT_FALSE(state_->pending_handle);

  platform_->refuse_open = true;
  auto no_browser = oauth::oauth_start(app_, *state_, "alice.test");
  ASSERT_FALSE(no_browser.ok());
  EXPECT_EQ(no_browser.error(), "Couldn't open the browser: no browser here");
  // The browser is opened last. By then the handle and the pending login exist, and they stay when
  // opening fails.
  EXPECT_EQ(state_->pending_handle, "alice.test");
  // Exactly one entry: the refused browser's login. The earlier start for "nobody.test" added
  // none.
  EXPECT_EQ(state_->oauth_client->store().snapshot().pending.size(), 1u);
}

}  // namespace
