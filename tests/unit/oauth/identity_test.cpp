// Identity resolution against local servers standing in for the identity
// directory, a DNS-over-HTTPS resolver and the handles' web sites.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "local_http_server.hpp"
#include "oauth/identity.hpp"
#include "platform/url.hpp"

namespace {

using namespace tolvane;
using namespace tolvane::oauth;
using test::HttpReply;
using test::HttpRequest;

// Every answer by path (the DNS query by its name), set by the test.
class Directory {
 public:
  Directory() : server_([this](const HttpRequest& r) { return answer(r); }) {}

  // Keys with "dns:" can't meet the path keys, which start with "/". The handle is stored as
  // spelled and matched exactly.
  void dns(const std::string& handle, const std::string& did) { set("dns:" + handle, dns_answer(did)); }
  // The body ends in a newline, so the resolver has to trim it before the DID compares equal.
  void web(const std::string& handle, const std::string& did) {
    set("/wk/" + handle + "/.well-known/atproto-did", HttpReply{200, "", {}, did + "\n"});
  }
  void doc(const std::string& path, nlohmann::json body) { set(path, HttpReply::json(200, body.dump())); }
  // Takes the body as it is, for JSON that a json object can't hold, such as a repeated member.
  void raw(const std::string& path, HttpReply reply) { set(path, std::move(reply)); }
  // The smallest document the resolver accepts here; pds goes in unchanged, a trailing slash
  // included.
  nlohmann::json account(const std::string& did, const std::string& handle, const std::string& pds) const {
    return {{"id", did},
            {"alsoKnownAs", {"at://" + handle}},
            {"service", {{{"id", "#atproto_pds"}, {"type", "AtprotoPersonalDataServer"}, {"serviceEndpoint", pds}}}}};
  }

  // All three lookups go to the one server and are told apart by path. It speaks plain http, so
  // loopback http has to be allowed.
  NetworkConfig config() const {
    NetworkConfig c;
    c.plc_directory = server_.localhost_url();
    c.doh_url = server_.localhost_url("/dns-query");
    c.handle_well_known = server_.localhost_url("/wk/{handle}/.well-known/atproto-did");
    c.allow_http_loopback = true;
    return c;
  }
  std::string base() const { return server_.localhost_url(); }
  std::size_t requests() const { return server_.requests().size(); }

 private:
  // Type 16 is a TXT record. Its data carries quotes inside the JSON string, which the resolver
  // has to strip to get at did=.
  static HttpReply dns_answer(const std::string& did) {
    nlohmann::json body = {{"Status", 0},
                           {"Answer", {{{"name", "x."}, {"type", 16}, {"TTL", 60}, {"data", "\"did=" + did + "\""}}}}};
    return HttpReply::json(200, body.dump());
  }
  void set(const std::string& key, HttpReply reply) {
    std::lock_guard lock(mutex_);
    replies_[key] = std::move(reply);
  }
  // Runs for each request the server takes, under the same lock as set(), so a test may add
  // answers while the server is up.
  HttpReply answer(const HttpRequest& r) {
    std::lock_guard lock(mutex_);
    std::string key = r.path();
    if (key == "/dns-query") {
      for (auto& [k, v] : url::parse_form(r.target.substr(r.target.find('?') + 1))) {
        // Cuts the 9 characters of "_atproto.", so a query for _atproto.alice.test looks up
        // "dns:alice.test".
        if (k == "name") key = "dns:" + v.substr(std::string("_atproto.").size());
      }
      // An unknown name is a DNS answer (3, no such name) over HTTP 200, not a 404, which would
      // look like a failing resolver.
      if (!replies_.count(key)) return HttpReply::json(200, R"({"Status":3})");
    }
    auto it = replies_.find(key);
    if (it == replies_.end()) return HttpReply{404, "", {}, "not found"};
    return it->second;
  }

  std::mutex mutex_;
  std::map<std::string, HttpReply> replies_;
  // Declared last, so it is built after the mutex and the map its handler uses, and destroyed
  // before them.
  test::LocalHttpServer server_;
};

TEST(Identity, HandleToDidByDnsAndTheWebAnswer) {
  Directory d;
  d.dns("dns-only.test", "did:plc:one");
  d.web("web-only.test", "did:plc:two");
  d.dns("both.test", "did:plc:three");
  d.web("both.test", "did:plc:three");
  // DNS and the web disagree here: the resolver must report it rather than prefer one of them.
  d.dns("split.test", "did:plc:four");
  d.web("split.test", "did:plc:five");
  IdentityResolver resolver(d.config());
  struct Case {
    const char* handle;
    const char* did;       // expected, or null for an error
    const char* says = "";  // part of the error
  } cases[] = {
      {"dns-only.test", "did:plc:one"},
      {"web-only.test", "did:plc:two"},
      {"both.test", "did:plc:three"},
      {"Both.TEST", "did:plc:three"},
      {"split.test", nullptr, "two different accounts"},
      {"nobody.test", nullptr, "couldn't resolve the handle nobody.test"},
  };
  // The directory only knows lower-case names, so Both.TEST resolves only if the resolver
  // lowercases the handle first.
  for (const auto& c : cases) {
    auto did = resolver.resolve_handle(c.handle);
    if (c.did) {
      ASSERT_TRUE(did.ok()) << c.handle << ": " << did.error();
      EXPECT_EQ(*did, c.did) << c.handle;
    } else {
      ASSERT_FALSE(did.ok()) << c.handle;
      EXPECT_NE(did.error().find(c.says), std::string::npos) << did.error();
    }
  }

  // What is not a handle asks nobody.
  std::size_t before = d.requests();
  // In turn: empty, no dot, an @, a leading hyphen, an empty label, a last label starting with a
  // digit, a space, a link.
  for (const char* bad : {"", "alice", "alice@example.com", "-a.test", "a..test", "a.1test", "a b.test", "https://x.test"}) {
    EXPECT_FALSE(resolver.resolve_handle(bad).ok()) << bad;
  }
  // An unknown handle fails as well, so the error alone proves little; the unchanged count shows
  // these were refused before any lookup.
  EXPECT_EQ(d.requests(), before);
}

TEST(Identity, AccountsAndTheirDataServers) {
  Directory d;
  IdentityResolver resolver(d.config());
  d.dns("alice.test", "did:plc:alice");
  d.doc("/did:plc:alice", d.account("did:plc:alice", "alice.test", "https://pds.example/"));
  // Claims a handle that points elsewhere.
  d.doc("/did:plc:liar", d.account("did:plc:liar", "alice.test", "https://pds.example"));
  // A handle whose account doesn't claim it back.
  d.dns("borrowed.test", "did:plc:alice");
  // Documents that are not what was asked for, or not usable.
  d.doc("/did:plc:other", d.account("did:plc:alice", "alice.test", "https://pds.example"));
  // Plain http is refused even with loopback allowed, since pds.example is not a loopback host.
  d.doc("/did:plc:plain", d.account("did:plc:plain", "plain.test", "http://pds.example"));
  d.doc("/did:plc:nopds", {{"id", "did:plc:nopds"}});
  d.raw("/did:plc:twice", HttpReply::json(200, R"({"id":"did:plc:twice","id":"did:plc:alice"})"));
  // A did:web without a path is looked up at /.well-known/did.json. The port is what follows the
  // last colon of the base link, and %3A is that colon as a DID has to write it.
  d.doc("/.well-known/did.json", d.account(
      "did:web:localhost%3A" + d.base().substr(d.base().rfind(':') + 1), "web.test", "https://pds.example"));

  auto alice = resolver.resolve("alice.test");
  ASSERT_TRUE(alice.ok()) << alice.error();
  EXPECT_EQ(alice->did, "did:plc:alice");
  EXPECT_EQ(alice->pds, "https://pds.example");
  EXPECT_EQ(alice->handle, "alice.test");

  auto by_did = resolver.resolve("did:plc:alice");
  ASSERT_TRUE(by_did.ok());
  EXPECT_EQ(by_did->handle, "alice.test");
  // Starting from a DID, a handle that fails the check back is left empty and the account still
  // resolves. Starting from a handle, as with borrowed.test below, the same mismatch is an error.
  auto liar = resolver.resolve("did:plc:liar");
  ASSERT_TRUE(liar.ok()) << liar.error();
  EXPECT_FALSE(liar->handle) << "a handle that names another account is not this one's";

  auto web = resolver.resolve("did:web:localhost%3A" + d.base().substr(d.base().rfind(':') + 1));
  ASSERT_TRUE(web.ok()) << web.error();
  EXPECT_EQ(web->pds, "https://pds.example");

  // Each row fails at a different step: the claim back, the document's id, its data server, its
  // JSON, its absence, or the DID's own form.
  struct Case {
    const char* input;
    const char* says;
  } refused[] = {
      {"borrowed.test", "doesn't claim the handle borrowed.test"},
      {"did:plc:other", "is that of did:plc:alice"},
      {"did:plc:plain", "not an https link"},
      {"did:plc:nopds", "names no data server"},
      {"did:plc:twice", "duplicate"},
      {"did:plc:unknown", "no DID document"},
      {"did:key:z6Mk", "unsupported DID method"},
      {"did:web:pds.example:user:alice", "unsupported DID"},
      {"did:plc:", "not a DID"},
  };
  for (const auto& c : refused) {
    auto got = resolver.resolve(c.input);
    ASSERT_FALSE(got.ok()) << c.input;
    EXPECT_NE(got.error().find(c.says), std::string::npos) << c.input << ": " << got.error();
  }
}

// The strict config is the default one, so this also pins that loopback http is off unless asked
// for.
TEST(Identity, PlainHttpOnlyToLoopbackAndOnlyWhenAllowed) {
  NetworkConfig strict;
  NetworkConfig loopback;
  loopback.allow_http_loopback = true;
  struct Case {
    const char* link;
    bool strict_ok;
    bool loopback_ok;
  } cases[] = {
      {"https://pds.example", true, true},
      {"http://pds.example", false, false},
      {"http://127.0.0.1:2583", false, true},
      {"http://localhost:2583/x", false, true},
      {"http://[::1]:80", false, true},
      {"http://127.0.0.1.example.com", false, false},
      {"https://user:pw@pds.example", false, false},
      {"ftp://pds.example", false, false},
      {"not a link", false, false},
  };
  // 127.0.0.1.example.com shows that the whole host must match, not its beginning. A link with a
  // user and password is refused even over https.
  for (const auto& c : cases) {
    EXPECT_EQ(allowed_server_url(strict, c.link), c.strict_ok) << c.link;
    EXPECT_EQ(allowed_server_url(loopback, c.link), c.loopback_ok) << c.link;
  }
}

}  // namespace
