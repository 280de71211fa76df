// The whole OAuth flow against the reference AT Protocol server on
// 127.0.0.1: the client id's metadata document served over https for the
// server to fetch (a test certificate it trusts, the name mapped to
// loopback and its port 443 to the document's ephemeral port, so no
// privilege is needed), the sign-in and consent on the server's own screens
// done as a browser would, then the token exchange, a record created
// through the DPoP-bound session, a restore in a later run, a refresh, and
// sign-out.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "oauth/client.hpp"
#include "oauth_browser.hpp"
#include "pds_server.hpp"
#include "platform/http.hpp"
#include "platform/keyring.hpp"
#include "platform/url.hpp"
#include "test_support.hpp"

namespace {

using namespace tolvane;
using namespace tolvane::oauth;

const std::filesystem::path kFixtures = std::filesystem::path(TOLVANE_SOURCE_DIR) / "tests/unit/oauth/fixtures";

// A child process whose standard input closing tells it to stop.
class Child {
 public:
  // Runs argv; waits up to two minutes for its first line of output (the
  // limit only ends a start that failed; a busy machine is slow to start
  // Python).
  Child(const std::vector<std::string>& argv, std::string& first_line) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // A pipe may hand the line over in pieces (an unbuffered child writes
    // each word of it on its own).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (first_line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      auto n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      first_line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
  }
  ~Child() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      for (int i = 0; i < 50 && ::waitpid(pid_, nullptr, WNOHANG) != pid_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (i == 49) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, nullptr, 0);
        }
      }
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// The browser's part: the authorization page, sign-in and consent through
// the server's own API, as its page script would call it. Gives the
// redirect link the browser would hand to the program.
TEST(ReferenceServer, OAuthLoginRecordRestoreRefreshAndSignOut) {
  ASSERT_TRUE(keyring::remove("io.tolvane.oauth", "store_secrets").ok()) << "run inside scripts/test-session.sh";
  test::TempDir tmp;
  // A certificate for tolvane.io that the server is told to trust.
  std::string cert = tmp.file("cert.pem"), key = tmp.file("key.pem");
  std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=tolvane.io "
                     "-addext subjectAltName=DNS:tolvane.io -keyout " + key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  std::string ready;
  Child metadata({"python3", (kFixtures / "serve_tls.py").string(), cert, key,
                  (kFixtures / "oauth-client-metadata.json").string(), "0"},
                 ready);
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << "the client metadata is not served: " << ready;
  const std::string metadata_port = ready.substr(6, ready.find_first_of("\r\n") - 6);
  setenv("TOLVANE_LOOPBACK_NAMES", "tolvane.io", 1);
  setenv("TOLVANE_LOOPBACK_PORTS", ("443=" + metadata_port).c_str(), 1);
  setenv("NODE_EXTRA_CA_CERTS", cert.c_str(), 1);
  std::string why_not;
  auto pds = test::PdsServer::start(why_not);
  ASSERT_TRUE(pds) << why_not;  // setup installs the server: missing is a failure
  auto account = pds->create_account("alice");

  ClientConfig config = ClientConfig::defaults();
  config.network.plc_directory = pds->plc_url();
  config.network.doh_url = pds->empty_doh_url();
  config.network.handle_well_known = pds->handle_site_template();
  config.network.allow_http_loopback = true;
  auto oauth = OAuth::create(tmp.path() / "oauth", config);
  ASSERT_TRUE(oauth.ok());

  auto link = (*oauth)->client().authorize("alice.test");
  ASSERT_TRUE(link.ok()) << link.error();
  test::Browser browser(pds->pds_url());
  auto redirect = browser.approve(*link, account.handle, account.password, account.did);
  ASSERT_TRUE(redirect.ok()) << redirect.error();
  CallbackParams params;
  for (auto& [k, v] : url::parse(*redirect)->query_pairs()) {
    if (k == "code") params.code = v;
    if (k == "state") params.state = v;
    if (k == "iss") params.iss = v;
  }
  auto session = (*oauth)->finish(params);
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ((*session)->did(), account.did);
  EXPECT_EQ((*session)->handle(), "alice.test");
  EXPECT_EQ((*session)->host_url(), pds->pds_url());

  // A record of the rating collection through the DPoP-bound session.
  http::Request create;
  create.method = http::Method::Post;
  create.url = pds->pds_url() + "/xrpc/com.atproto.repo.createRecord";
  create.headers.push_back({"Content-Type", "application/json"});
  create.body = nlohmann::json{{"repo", account.did}, {"collection", "io.tolvane.rating"},
                               {"record", {{"$type", "io.tolvane.rating"}, {"url", "example.com/a"}, {"enjoyment", 7},
                                           {"createdAt", "2026-12-17T05:00:00.000Z"}}}}.dump();
  auto created = (*session)->send(create);
  ASSERT_TRUE(created.ok()) << created.error();
  ASSERT_EQ(created->status, 200) << created->body;
  std::string uri = nlohmann::json::parse(created->body)["uri"];
  EXPECT_EQ(uri.rfind("at://" + account.did + "/io.tolvane.rating/", 0), 0u) << uri;

  // A later run: restored from the file and the keyring, then renewed.
  auto later = OAuth::create(tmp.path() / "oauth", config);
  ASSERT_TRUE(later.ok());
  auto restored = (*later)->session();
  ASSERT_TRUE(restored.ok() && restored->has_value()) << (restored.ok() ? "none" : restored.error());
  auto live = **restored;
  std::string old_access = live->record()["access_token"];
  std::string old_refresh = live->record()["refresh_token"];
  ASSERT_TRUE(live->refresh(old_access).ok());
  EXPECT_NE(live->record()["refresh_token"], old_refresh);
  ASSERT_TRUE(live->refresh(old_access).ok()) << "a refresh already made by another caller is not made again";
  http::Request list;
  list.url = pds->pds_url() + "/xrpc/com.atproto.repo.listRecords?repo=" + account.did + "&collection=io.tolvane.rating";
  auto listed = live->send(list);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->status, 200) << listed->body;
  EXPECT_NE(listed->body.find(uri), std::string::npos);

  // The first run's copy still holds the spent refresh token: refused.
  auto replay = (*session)->refresh((*session)->record()["access_token"]);
  EXPECT_FALSE(replay.ok());

  // Sign-out revokes the session at the server: its tokens no longer renew.
  std::string last_access = live->record()["access_token"];
  ASSERT_TRUE((*later)->sign_out().ok());
  EXPECT_FALSE((*later)->store().current());
  auto after = live->refresh(last_access);
  EXPECT_FALSE(after.ok()) << "the revoked session still renews";
}

}  // namespace
