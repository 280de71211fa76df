/*
 * Every request goes through handle(), which picks the answer by path and keeps its state in maps
 * under one mutex. A login moves from map to map: the pushed request is stored under its
 * request_uri, approve() copies it under a new code, and the token endpoint spends that code and
 * records an access and a refresh token. The DPoP key seen at the push is carried along and
 * compared at each later step. The mutex is not recursive, so the private helpers that read or
 * change state expect the caller to hold it and must not lock it again.
 */
#pragma once
// A stand-in for an account's servers on 127.0.0.1, speaking the AT Protocol
// OAuth profile as a public native client meets it: the identity directory,
// a DNS-over-HTTPS resolver and the handle's web answer; the data server's
// protected-resource metadata and its DPoP-protected XRPC; the authorization
// server's metadata, pushed authorization requests, token endpoint (both
// grants, DPoP nonces demanded, refresh tokens single-use) and revocation.
// Knobs let a test make it hostile. Header-only: tests that use it link the
// OAuth library, whose helpers it borrows for base64url and SHA-256.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_http_server.hpp"
#include "oauth/client.hpp"
#include "oauth/crypto.hpp"
#include "platform/url.hpp"

namespace tolvane::test {

class OAuthStandIn {
 public:
  struct Account {
    std::string did;
    std::string handle;
    std::string pds;  // empty: this stand-in
  };

  // The server starts its thread in its constructor, so the state handle() uses has to be
  // declared, and so built, before server_.
  OAuthStandIn() : server_([this](const HttpRequest& r) { return handle(r); }) {}

  std::string base() const { return server_.localhost_url(); }
  LocalHttpServer& server() { return server_; }

  // A client configuration whose identity services are this stand-in's.
  oauth::ClientConfig config() const {
    oauth::ClientConfig c;
    c.client_id = "https://tolvane.io/oauth-client-metadata.json";
    c.redirect_uri = std::string(oauth::kRedirectUri);
    c.scope = std::string(oauth::kScope);
    c.network.plc_directory = base();
    c.network.doh_url = base() + "/dns-query";
    c.network.handle_well_known = base() + "/wk/{handle}/.well-known/atproto-did";
    c.network.allow_http_loopback = true;
    return c;
  }

  // An account known to the directory, with its handle in DNS.
  void add_account(const Account& account) {
    // Adding the same DID again replaces the account, but the DNS entry of its old handle stays
    // until set_dns() removes it. The web answer is not set here.
    std::lock_guard lock(mutex_);
    accounts_[account.did] = account;
    dns_[account.handle] = account.did;
  }
  void set_dns(const std::string& handle, std::optional<std::string> did) {
    std::lock_guard lock(mutex_);
    // Without a DID the entry goes, and the resolver then answers with an empty list, not with an
    // error.
    if (did) dns_[handle] = *did; else dns_.erase(handle);
  }
  void set_web(const std::string& handle, std::optional<std::string> did) {
    std::lock_guard lock(mutex_);
    if (did) web_[handle] = *did; else web_.erase(handle);
  }

  // Knobs of the token endpoint.
  void set_token_type(std::string type) { std::lock_guard lock(mutex_); token_type_ = std::move(type); }
  // Applies when a code is exchanged. A refresh keeps the sub stored with its token, so setting
  // this later does not change a running session.
  void set_sub(std::optional<std::string> sub) { std::lock_guard lock(mutex_); sub_override_ = std::move(sub); }
  void set_expires_in(int seconds) { std::lock_guard lock(mutex_); expires_in_ = seconds; }
  // Changes the issuer in both metadata documents and the iss that approve() returns; the endpoint
  // addresses stay at base().
  void set_issuer(std::optional<std::string> issuer) { std::lock_guard lock(mutex_); issuer_override_ = std::move(issuer); }
  // The token endpoint answers this (after the proof checks) in place of tokens.
  void set_token_reply(std::optional<HttpReply> reply) { std::lock_guard lock(mutex_); token_reply_ = std::move(reply); }
  // Every access token issued so far is refused as expired from now on.
  void expire_access_tokens() {
    std::lock_guard lock(mutex_);
    // Refresh tokens are left alone, so a client can recover by refreshing, and tokens issued
    // afterwards start out valid.
    for (auto& [token, info] : access_) info.expired = true;
  }
  // New nonces, as the servers rotate them.
  void rotate_nonces() {
    // Proofs with the old nonces are refused from here on, so a client's next request to each
    // server costs one challenge and a retry.
    std::lock_guard lock(mutex_);
    as_nonce_ = "as-" + oauth::random_token(6);
    pds_nonce_ = "pds-" + oauth::random_token(6);
  }

  // What the browser would bring back after sign-in and consent: the
  // redirect link for the authorization link the client opened.
  std::string approve(const std::string& authorize_link) {
    auto parsed = url::parse(authorize_link);
    if (!parsed) return "";
    std::string request_uri;
    for (auto& [k, v] : parsed->query_pairs()) {
      if (k == "request_uri") request_uri = v;
    }
    std::lock_guard lock(mutex_);
    auto it = par_.find(request_uri);
    // A link whose request_uri was never pushed gives an empty string, as does one that does not
    // parse.
    if (it == par_.end()) return "";
    std::string code = "code-" + oauth::random_token(8);
    // The pushed request is copied, not moved, so the same link can be approved again and gets a
    // fresh code each time.
    codes_[code] = it->second;
    return std::string(oauth::kRedirectUri) + "?" +
           url::serialize_form({{"code", code}, {"state", it->second.state}, {"iss", issuer()}});
  }

  // par, token_code and token_refresh count requests whose proof was accepted, even if the grant
  // is then refused; a scripted token reply leaves the two token counts alone. xrpc_ok counts only
  // calls answered with 200, and nonce_challenges adds up both servers' challenges.
  struct Counts {
    int par = 0, token_code = 0, token_refresh = 0, xrpc_ok = 0, nonce_challenges = 0;
    std::vector<std::string> revoked;
    std::vector<std::string> login_hints;
  };
  Counts counts() const { std::lock_guard lock(mutex_); return counts_; }
  // The last pushed request's form, as sent.
  std::map<std::string, std::string> last_par() const { std::lock_guard lock(mutex_); return last_par_; }

 private:
  // What the push fixed for the rest of the login: the code exchange must show the matching
  // verifier, the same redirect address and the same key. jwk is the key as JSON text.
  struct Pushed {
    std::string state, challenge, redirect_uri, jwk;
  };
  struct Access {
    std::string sub, jwk;
    bool expired = false;
  };
  // A used token stays in the map, marked, so that a replay can be told apart from a token that
  // was never issued.
  struct Refresh {
    std::string sub, jwk;
    bool used = false;
  };

  std::string issuer() const { return issuer_override_.value_or(base()); }

  static HttpReply json(int status, const nlohmann::json& body) { return HttpReply::json(status, body.dump()); }
  static HttpReply oauth_error(int status, const std::string& error, const std::string& description = "") {
    nlohmann::json body = {{"error", error}};
    if (!description.empty()) body["error_description"] = description;
    return json(status, body);
  }

  // Checks a DPoP proof for this request; the proof's key (as JSON text),
  // or the reply that refuses it (a nonce challenge included).
  std::optional<HttpReply> check_proof(const HttpRequest& r, const std::string& nonce, bool resource,
                                       const std::optional<std::string>& token, std::string& jwk_out) {
    // The resource flag picks between the data server's and the authorization server's form for a
    // missing proof and for a nonce challenge. An empty result means the proof was accepted, and
    // jwk_out is set only then.
    auto header = r.header("dpop");
    if (!header) return resource ? json(401, {{"error", "InvalidDPoP"}}) : oauth_error(400, "invalid_dpop_proof", "DPoP proof required");
    auto parts = split(*header);
    if (parts.size() != 3) return oauth_error(400, "invalid_dpop_proof");
    auto head = oauth::base64url_decode(parts[0]);
    auto body = oauth::base64url_decode(parts[1]);
    if (!head || !body) return oauth_error(400, "invalid_dpop_proof");
    auto h = nlohmann::json::parse(*head, nullptr, false);
    auto c = nlohmann::json::parse(*body, nullptr, false);
    // In a JWK for an elliptic curve key, "d" is the private part, so a proof that carries it is
    // refused.
    if (h.is_discarded() || c.is_discarded() || h.value("typ", "") != "dpop+jwt" || h.value("alg", "") != "ES256" ||
        !h.contains("jwk") || h["jwk"].contains("d")) {
      return oauth_error(400, "invalid_dpop_proof");
    }
    // htu is compared without the query: a call to /xrpc/a?b=1 needs base() + "/xrpc/a". The time
    // may differ by up to 10 seconds either way, and a proof without iat counts as time 0 and
    // fails.
    if (c.value("htm", "") != r.method || c.value("htu", "") != base() + r.path() || !c.contains("jti") ||
        std::llabs(c.value("iat", 0LL) - oauth::unix_now()) > 10) {
      return oauth_error(400, "invalid_dpop_proof", "DPoP htm/htu/iat mismatch");
    }
    // Ties the proof to the access token it is sent with. Only the XRPC branch passes a token; the
    // authorization server's endpoints have none to compare.
    if (token && c.value("ath", "") != oauth::base64url(oauth::sha256(*token))) {
      return json(401, {{"error", "InvalidDPoP"}});
    }
    // Checked last, so only a proof that is otherwise in order gets a challenge. The client is
    // expected to sign a new proof with the nonce from the DPoP-Nonce header and try again.
    if (c.value("nonce", "") != nonce) {
      ++counts_.nonce_challenges;
      HttpReply reply = resource ? json(401, {{"error", "use_dpop_nonce"}}) : oauth_error(400, "use_dpop_nonce");
      reply.headers.emplace_back("DPoP-Nonce", nonce);
      if (resource) reply.headers.emplace_back("WWW-Authenticate", "DPoP error=\"use_dpop_nonce\"");
      return reply;
    }
    // dump() writes the members in sorted order, so the same key gives the same text however the
    // client ordered it. The key comparisons further on are plain string comparisons and depend on
    // this.
    jwk_out = h["jwk"].dump();
    return std::nullopt;
  }

  static std::vector<std::string> split(const std::string& token) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
      auto dot = token.find('.', start);
      // For the last piece dot is npos, and the large count makes substr take the rest. "a.b.c"
      // gives three pieces, and empty pieces are kept, so "a..c" gives three as well.
      out.push_back(token.substr(start, dot - start));
      if (dot == std::string::npos) return out;
      start = dot + 1;
    }
  }

  static std::map<std::string, std::string> form(const std::string& body) {
    std::map<std::string, std::string> out;
    // When a name is repeated, the last value wins.
    for (auto& [k, v] : url::parse_form(body)) out[k] = v;
    return out;
  }

  nlohmann::json did_doc(const Account& a) const {
    // The extra braces make arrays: alsoKnownAs is a list of one string and service a list of one
    // object. Dropping a level would change the shape of the JSON.
    return {{"id", a.did},
            {"alsoKnownAs", {"at://" + a.handle}},
            {"service", {{{"id", "#atproto_pds"}, {"type", "AtprotoPersonalDataServer"},
                          {"serviceEndpoint", a.pds.empty() ? base() : a.pds}}}}};
  }

  // Both tokens are bound to the same sub and key. The reply also tells the current nonce, so the
  // client can use it in its next proof without a challenge.
  HttpReply issue_tokens(const std::string& sub, const std::string& jwk) {
    std::string access = "at-" + oauth::random_token(12);
    std::string refresh = "rt-" + oauth::random_token(12);
    access_[access] = Access{sub, jwk};
    refresh_[refresh] = Refresh{sub, jwk};
    HttpReply reply = json(200, {{"access_token", access}, {"token_type", token_type_}, {"refresh_token", refresh},
                                 {"scope", std::string(oauth::kScope)}, {"sub", sub}, {"expires_in", expires_in_}});
    reply.headers.emplace_back("DPoP-Nonce", as_nonce_);
    return reply;
  }

  HttpReply handle(const HttpRequest& r) {
    // Held for the whole request, so requests are answered one at a time, and looking a token up
    // and marking it used cannot interleave with another request.
    std::lock_guard lock(mutex_);
    std::string path = r.path();
    // rfind with position 0 is a prefix test. "/did:plc:abc" looks up "did:plc:abc".
    if (path.rfind("/did:", 0) == 0) {
      auto it = accounts_.find(url::percent_decode(path.substr(1)));
      if (it == accounts_.end()) return json(404, {{"message", "DID not registered"}});
      return json(200, did_doc(it->second));
    }
    if (path == "/dns-query") {
      std::string name;
      if (auto q = r.target.find('?'); q != std::string::npos) {
        for (auto& [k, v] : url::parse_form(r.target.substr(q + 1))) {
          if (k == "name") name = v;
        }
      }
      // Status 0 with an empty Answer tells the client that the lookup worked but found no record,
      // which is what an unknown handle gets.
      nlohmann::json answer = {{"Status", 0}, {"Answer", nlohmann::json::array()}};
      if (name.rfind("_atproto.", 0) == 0) {
        // "_atproto." is 9 characters long, so "_atproto.alice.test" looks up "alice.test".
        if (auto it = dns_.find(name.substr(9)); it != dns_.end()) {
          // Type 16 is a TXT record, whose text comes inside quotes in the JSON form of DNS over
          // HTTPS.
          answer["Answer"].push_back({{"name", name + "."}, {"type", 16}, {"TTL", 300}, {"data", "\"did=" + it->second + "\""}});
        }
      }
      return json(200, answer);
    }
    if (path.rfind("/wk/", 0) == 0) {
      // The handle is what lies between "/wk/" and the next slash: in
      // "/wk/alice.test/.well-known/atproto-did" that slash is at 14, so 10 characters are taken
      // from position 4.
      std::string handle = path.substr(4, path.find('/', 4) - 4);
      auto it = web_.find(handle);
      if (it == web_.end()) return HttpReply{404, "", {}, "not found"};
      return HttpReply{200, "", {{"Content-Type", "text/plain"}}, it->second};
    }
    if (path == "/.well-known/oauth-protected-resource") {
      return json(200, {{"resource", base()}, {"authorization_servers", {issuer()}}});
    }
    if (path == "/.well-known/oauth-authorization-server") {
      return json(200, {{"issuer", issuer()},
                        {"authorization_endpoint", base() + "/oauth/authorize"},
                        {"token_endpoint", base() + "/oauth/token"},
                        {"pushed_authorization_request_endpoint", base() + "/oauth/par"},
                        {"revocation_endpoint", base() + "/oauth/revoke"},
                        {"require_pushed_authorization_requests", true},
                        {"code_challenge_methods_supported", {"S256"}},
                        {"dpop_signing_alg_values_supported", {"ES256"}},
                        {"authorization_response_iss_parameter_supported", true},
                        {"client_id_metadata_document_supported", true}});
    }
    if (path == "/oauth/par" && r.method == "POST") {
      std::string jwk;
      if (auto refused = check_proof(r, as_nonce_, false, std::nullopt, jwk)) return *refused;
      auto f = form(r.body);
      // Copied before the checks below, because f[...] adds an empty entry for a missing field and
      // the copy should show only what was sent.
      last_par_ = f;
      ++counts_.par;
      if (f["code_challenge_method"] != "S256" || f["code_challenge"].empty()) return oauth_error(400, "invalid_request", "Use of PKCE is required");
      if (f["response_type"] != "code" || f["redirect_uri"] != oauth::kRedirectUri || f["state"].empty()) {
        return oauth_error(400, "invalid_request");
      }
      if (f.count("login_hint")) counts_.login_hints.push_back(f["login_hint"]);
      std::string request_uri = "urn:ietf:params:oauth:request_uri:req-" + oauth::random_token(8);
      // Stores the key of this proof with the request, so the code can later be exchanged only
      // with a proof carrying the same key.
      par_[request_uri] = Pushed{f["state"], f["code_challenge"], f["redirect_uri"], jwk};
      return json(201, {{"request_uri", request_uri}, {"expires_in", 299}});
    }
    if (path == "/oauth/token" && r.method == "POST") {
      std::string jwk;
      if (auto refused = check_proof(r, as_nonce_, false, std::nullopt, jwk)) return *refused;
      auto f = form(r.body);
      // Returned before the grant is looked at, so the code or refresh token in the request is not
      // spent and works once the scripted reply is taken away.
      if (token_reply_) return *token_reply_;
      if (f["grant_type"] == "authorization_code") {
        ++counts_.token_code;
        auto it = codes_.find(f["code"]);
        if (it == codes_.end()) return oauth_error(400, "invalid_grant", "Invalid code");
        Pushed pushed = it->second;
        // The code goes before the checks that follow, so a failed exchange spends it too. The
        // copy above is needed because erase destroys the entry.
        codes_.erase(it);
        // PKCE: hashing the verifier must give the challenge sent with the push, which shows that
        // the client that began the login is finishing it.
        if (oauth::pkce_challenge(f["code_verifier"]) != pushed.challenge) return oauth_error(400, "invalid_grant", "Invalid code_verifier");
        if (f["redirect_uri"] != pushed.redirect_uri) return oauth_error(400, "invalid_grant");
        if (jwk != pushed.jwk) return oauth_error(400, "invalid_dpop_key_binding");
        // Without an override the login is for the first DID in sorted order, not the one added
        // first or named in login_hint. A test with several accounts should call set_sub().
        std::string sub = sub_override_.value_or(accounts_.empty() ? "" : accounts_.begin()->first);
        return issue_tokens(sub, jwk);
      }
      if (f["grant_type"] == "refresh_token") {
        ++counts_.token_refresh;
        auto it = refresh_.find(f["refresh_token"]);
        if (it == refresh_.end()) return oauth_error(400, "invalid_grant", "Invalid refresh token");
        if (it->second.used) return oauth_error(400, "invalid_grant", "Refresh token replayed");
        if (it->second.jwk != jwk) return oauth_error(400, "invalid_dpop_key_binding");
        // Marked only after the key matched, so a refresh refused for a wrong key leaves the token
        // usable.
        it->second.used = true;
        // The sub is passed as a reference into refresh_ while issue_tokens() inserts into that
        // same map. This works because inserting into a std::map does not move its entries.
        return issue_tokens(it->second.sub, jwk);
      }
      return oauth_error(400, "unsupported_grant_type");
    }
    if (path == "/oauth/revoke" && r.method == "POST") {
      auto f = form(r.body);
      // Recorded and answered with 200 whether or not the token was known. Only the named token is
      // erased; the other one of its pair stays.
      counts_.revoked.push_back(f["token"]);
      refresh_.erase(f["token"]);
      access_.erase(f["token"]);
      return json(200, nlohmann::json::object());
    }
    if (path.rfind("/xrpc/", 0) == 0) {
      auto auth = r.header("authorization").value_or("");
      if (auth.rfind("DPoP ", 0) != 0) return json(401, {{"error", "AuthMissing"}});
      std::string token = auth.substr(5);
      auto it = access_.find(token);
      // Expiry here is the flag set by expire_access_tokens(), not a clock; expires_in is only
      // told to the client. The token is checked before the proof, so an expired one gets
      // invalid_token and not a nonce challenge.
      if (it == access_.end() || it->second.expired) {
        HttpReply reply = json(401, {{"error", "InvalidToken"}, {"message", "token expired"}});
        reply.headers.emplace_back("WWW-Authenticate", "DPoP error=\"invalid_token\"");
        return reply;
      }
      std::string jwk;
      // The data server has its own nonce, so one learned from the token endpoint does not pass
      // here.
      if (auto refused = check_proof(r, pds_nonce_, true, token, jwk)) return *refused;
      // A token works only with the key it was issued to, even when the proof itself was accepted.
      if (jwk != it->second.jwk) return json(401, {{"error", "InvalidDPoP"}});
      ++counts_.xrpc_ok;
      return json(200, {{"did", it->second.sub}});
    }
    return HttpReply{404, "", {}, "not found"};
  }

  mutable std::mutex mutex_;
  std::map<std::string, Account> accounts_;
  // Both map a handle to a DID but are set apart from each other, so a test can make DNS and the
  // web disagree.
  std::map<std::string, std::string> dns_, web_;
  // The same record under two keys: par_ by request_uri, codes_ by the code that approve() gave
  // out.
  std::map<std::string, Pushed> par_, codes_;
  std::map<std::string, Access> access_;
  std::map<std::string, Refresh> refresh_;
  std::map<std::string, std::string> last_par_;
  std::string token_type_ = "DPoP";
  std::optional<std::string> sub_override_, issuer_override_;
  std::optional<HttpReply> token_reply_;
  int expires_in_ = 3600;
  std::string as_nonce_ = "as-nonce-1";
  std::string pds_nonce_ = "pds-nonce-1";
  Counts counts_;
  LocalHttpServer server_;  // last: it stops before the state it uses goes
};

}  // namespace tolvane::test
