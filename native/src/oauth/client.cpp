#include "oauth/client.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "platform/strict_json.hpp"
#include "platform/url.hpp"

#ifndef TOLVANE_OAUTH_CLIENT_ID
#error "the client id is a setting of the build (TOLVANE_OAUTH_CLIENT_ID)"
#endif

namespace tolvane::oauth {

namespace {

// Tokens are renewed this long before they lapse, so a request never
// leaves with one that ends on the way.
constexpr std::int64_t kRenewMargin = 60;
constexpr std::size_t kMaxAnswer = 256 * 1024;

std::string strip_slash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

const char* method_name(http::Method method) {
  switch (method) {
    case http::Method::Get: return "GET";
    case http::Method::Head: return "HEAD";
    case http::Method::Post: return "POST";
    case http::Method::Put: return "PUT";
    case http::Method::Delete: return "DELETE";
  }
  return "GET";
}

bool iequals(std::string_view a, std::string_view b) { return lowercase(a) == lowercase(b); }

std::optional<std::string> text_member(const Record& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Record nullable(const std::optional<std::string>& value) { return value ? Record(*value) : Record(nullptr); }

// The error an OAuth server gives, as far as it says one; never more than
// a short line of its text.
std::string server_error(const http::Response& response) {
  std::string out = http::status_text(response.status);
  if (auto parsed = strict_json::parse(response.body); parsed && parsed->is_object()) {
    if (auto e = parsed->find("error"); e != parsed->end() && e->is_string()) out += ": " + e->get<std::string>();
    if (auto d = parsed->find("error_description"); d != parsed->end() && d->is_string()) {
      out += " (" + d->get<std::string>().substr(0, 300) + ")";
    }
  }
  return out;
}

std::optional<std::string> body_error_code(const http::Response& response) {
  auto parsed = strict_json::parse(response.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto e = parsed->find("error");
  if (e == parsed->end() || !e->is_string()) return std::nullopt;
  return e->get<std::string>();
}

struct TokenAnswer {
  std::string access_token;
  std::string token_type;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;
  std::string sub;
  std::optional<std::int64_t> expires_in;
};

Result<TokenAnswer> read_token_answer(const http::Response& response) {
  auto parsed = strict_json::parse(response.body);
  if (!parsed) return fail("the token answer doesn't read: " + parsed.error());
  if (!parsed->is_object()) return fail("the token answer is not an object");
  TokenAnswer out;
  // Each field's error names the field: "missing field `x`" does already,
  // a wrong type does not.
  std::string bad;
  auto take = [&](const char* name, auto result, auto& into) {
    if (!bad.empty()) return;
    if (!result) bad = std::string(name) + ": " + result.error();
    else into = std::move(*result);
  };
  take("access_token", strict_json::string_field(*parsed, "access_token"), out.access_token);
  take("token_type", strict_json::string_field(*parsed, "token_type"), out.token_type);
  take("refresh_token", strict_json::optional_string_field(*parsed, "refresh_token"), out.refresh_token);
  take("scope", strict_json::optional_string_field(*parsed, "scope"), out.scope);
  take("sub", strict_json::string_field(*parsed, "sub"), out.sub);
  take("expires_in", strict_json::optional_int_field(*parsed, "expires_in"), out.expires_in);
  if (!bad.empty()) return fail("the token answer's " + bad);
  // Only a proof-of-possession token is acceptable: a bearer token could be
  // used by anyone who sees it.
  if (!iequals(out.token_type, "DPoP")) return fail("the server gave a token of type " + out.token_type + ", not DPoP");
  if (auto valid = check_did(out.sub); !valid) return fail("the token's subject is not a DID");
  if (out.access_token.empty()) return fail("the server gave an empty access token");
  return out;
}

bool has_scope(const std::optional<std::string>& scopes, std::string_view wanted) {
  if (!scopes) return false;
  std::string_view rest = *scopes;
  while (!rest.empty()) {
    auto space = rest.find(' ');
    if (rest.substr(0, space) == wanted) return true;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return false;
}

void put_tokens(Record& record, const TokenAnswer& tokens, const std::string& issuer, const std::string& aud) {
  record["iss"] = issuer;
  record["sub"] = tokens.sub;
  record["aud"] = aud;
  record["scope"] = nullable(tokens.scope);
  if (tokens.refresh_token) record["refresh_token"] = *tokens.refresh_token;
  else if (!record.contains("refresh_token")) record["refresh_token"] = nullptr;
  record["access_token"] = tokens.access_token;
  record["token_type"] = tokens.token_type;
  record["expires_at"] = tokens.expires_in ? Record(format_time(unix_now() + *tokens.expires_in)) : Record(nullptr);
}

}  // namespace

struct ClientCore {
  ClientConfig config;
  std::shared_ptr<FileAuthStore> store;
  IdentityResolver resolver;

  ClientCore(ClientConfig c, std::shared_ptr<FileAuthStore> s)
      : config(std::move(c)), store(std::move(s)), resolver(config.network) {}

  bool allowed(std::string_view link) const { return allowed_server_url(config.network, link); }

  // A form POST to the authorization server with a DPoP proof, tried once
  // more when the server asks for a nonce; `nonce` follows the server's.
  Result<http::Response> post_form(const std::string& link, const url::FormPairs& form, const DpopKey& key,
                                   std::optional<std::string>& nonce) const {
    if (!allowed(link)) return fail("refusing to send to " + link + ": not an https link");
    for (int attempt = 0;; ++attempt) {
      auto proof = dpop_proof(key, "POST", link, nonce, std::nullopt, unix_now());
      if (!proof) return fail(proof.error());
      http::Request request;
      request.method = http::Method::Post;
      request.url = link;
      request.follow_redirects = false;
      request.max_body = kMaxAnswer;
      request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
      request.headers.push_back({"Accept", "application/json"});
      request.headers.push_back({"DPoP", *proof, true});
      request.body = url::serialize_form(form);
      auto response = http::send(request);
      if (!response) return fail(response.error());
      auto previous = nonce;
      if (auto fresh = response->header("dpop-nonce")) nonce = *fresh;
      if (attempt == 0 && (response->status == 400 || response->status == 401) &&
          body_error_code(*response) == "use_dpop_nonce" && nonce && nonce != previous) {
        continue;
      }
      return response;
    }
  }
};

std::string_view build_client_id() { return TOLVANE_OAUTH_CLIENT_ID; }

ClientConfig ClientConfig::defaults() {
  ClientConfig config;
  config.client_id = std::string(build_client_id());
  config.redirect_uri = std::string(kRedirectUri);
  config.scope = std::string(kScope);
  config.network = NetworkConfig::defaults();
  return config;
}

std::string format_time(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<std::int64_t> parse_time(std::string_view text) {
  int year, month, day, hour, minute, second;
  int used = 0;
  std::string copy(text);
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &used) != 6 ||
      used != 19) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  std::int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = (rest[1] - '0') * 10 + (rest[2] - '0');
    int om = (rest[4] - '0') * 10 + (rest[5] - '0');
    offset = (oh * 60 + om) * 60 * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<std::int64_t>(timegm(&tm)) - offset;
}

// ---- Session ---------------------------------------------------------------

Session::Session(std::shared_ptr<ClientCore> core, Record record, DpopKey key, std::optional<std::string> handle)
    : core_(std::move(core)),
      did_(record.value("account_did", "")),
      session_id_(record.value("session_id", "")),
      host_url_(strip_slash(record.value("host_url", ""))),
      handle_(std::move(handle)),
      key_(std::move(key)),
      record_(std::move(record)) {}

Record Session::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

std::string Session::access_token() const {
  std::lock_guard lock(mutex_);
  return record_.value("access_token", "");
}

bool Session::expiring(std::int64_t now) const {
  std::lock_guard lock(mutex_);
  auto at = text_member(record_, "expires_at");
  if (!at) return false;
  auto when = parse_time(*at);
  return !when || now + kRenewMargin >= *when;
}

Status Session::refresh(const std::string& seen_access_token) {
  std::lock_guard serial(refresh_mutex_);
  Record record = this->record();
  if (record.value("access_token", "") != seen_access_token) return {};  // renewed meanwhile
  auto refresh_token = text_member(record, "refresh_token");
  if (!refresh_token) return fail("the session can't be renewed: it has no refresh token");
  auto token_endpoint = text_member(record, "authserver_token_endpoint").value_or("");
  auto nonce = text_member(record, "dpop_authserver_nonce");
  auto response = core_->post_form(token_endpoint,
                                   {{"grant_type", "refresh_token"},
                                    {"refresh_token", *refresh_token},
                                    {"client_id", core_->config.client_id}},
                                   key_, nonce);
  if (!response) return fail(response.error());
  if (nonce) record["dpop_authserver_nonce"] = *nonce;
  if (!response->success()) {
    std::lock_guard lock(mutex_);
    record_["dpop_authserver_nonce"] = nullable(nonce);
    return fail("the authorization server refused to renew the session: " + server_error(*response));
  }
  auto tokens = read_token_answer(*response);
  if (!tokens) return fail(tokens.error());
  if (tokens->sub != did_) return fail("the renewed token is for another account (" + tokens->sub + ")");
  put_tokens(record, *tokens, record.value("authserver_url", ""), host_url_);
  {
    std::lock_guard lock(mutex_);
    record_ = record;
  }
  // The server has rotated the refresh token: the old one is spent, so
  // the new record must reach the store for the next run (unless the
  // session was signed out meanwhile).
  return core_->store->update_session(record);
}

Result<http::Response> Session::send(http::Request request) {
  if (!core_->allowed(request.url)) return fail("refusing to send to " + request.url + ": not an https link");
  // The token is for the account's own server and goes nowhere else.
  auto target = url::parse(request.url);
  auto own = url::parse(host_url_);
  if (!target || !own || target->origin() != own->origin()) {
    return fail("refusing to send the session's token to " + request.url + ", which is not the account's server");
  }
  if (expiring(unix_now())) {
    if (auto renewed = refresh(access_token()); !renewed) return fail(renewed.error());
  }
  bool nonce_retried = false;
  bool refreshed = false;
  http::Request base = request;
  while (true) {
    std::string token = access_token();
    std::optional<std::string> nonce;
    {
      std::lock_guard lock(mutex_);
      nonce = text_member(record_, "dpop_host_nonce");
    }
    auto proof = dpop_proof(key_, method_name(request.method), request.url, nonce, token, unix_now());
    if (!proof) return fail(proof.error());
    http::Request attempt = base;
    attempt.headers.push_back({"Authorization", "DPoP " + token, true});
    attempt.headers.push_back({"DPoP", *proof, true});
    auto response = http::send(attempt);
    if (!response) return response;
    auto fresh = response->header("dpop-nonce");
    if (fresh && fresh != nonce) {
      std::lock_guard lock(mutex_);
      record_["dpop_host_nonce"] = *fresh;
    }
    std::string challenge = lowercase(response->header("www-authenticate").value_or(""));
    if (response->status == 401 && challenge.find("use_dpop_nonce") != std::string::npos && fresh &&
        fresh != nonce && !nonce_retried) {
      nonce_retried = true;
      continue;
    }
    auto code = body_error_code(*response);
    bool token_refused = (response->status == 401 && challenge.find("invalid_token") != std::string::npos) ||
                         ((response->status == 400 || response->status == 401) &&
                          (code == "ExpiredToken" || code == "InvalidToken"));
    if (token_refused && !refreshed) {
      refreshed = true;
      if (auto renewed = refresh(token); !renewed) return fail(renewed.error());
      continue;
    }
    return response;
  }
}

// ---- OAuthClient -----------------------------------------------------------

OAuthClient::OAuthClient(ClientConfig config, std::shared_ptr<FileAuthStore> store)
    : core_(std::make_shared<ClientCore>(std::move(config), std::move(store))) {}

FileAuthStore& OAuthClient::store() { return *core_->store; }
const IdentityResolver& OAuthClient::resolver() const { return core_->resolver; }

Result<std::string> OAuthClient::issuer_of_data_server(const std::string& pds_in) const {
  std::string pds = strip_slash(pds_in);
  auto doc = core_->resolver.get_json(pds + "/.well-known/oauth-protected-resource");
  if (!doc) return fail("the data server's metadata: " + doc.error());
  if (!doc->is_object()) return fail("the data server's metadata is not an object");
  auto resource = strict_json::string_field(*doc, "resource");
  if (!resource || strip_slash(*resource) != pds) return fail("the data server's metadata names another server");
  auto servers = doc->find("authorization_servers");
  if (servers == doc->end() || !servers->is_array() || servers->empty() || !(*servers)[0].is_string()) {
    return fail("the data server names no authorization server");
  }
  return strip_slash((*servers)[0].get<std::string>());
}

Result<AuthServer> OAuthClient::auth_server(const std::string& issuer) const {
  auto doc = core_->resolver.get_json(issuer + "/.well-known/oauth-authorization-server");
  if (!doc) return fail("the authorization server's metadata: " + doc.error());
  if (!doc->is_object()) return fail("the authorization server's metadata is not an object");
  AuthServer out;
  auto named = strict_json::string_field(*doc, "issuer");
  if (!named || *named != issuer) return fail("the authorization server's metadata names another issuer");
  out.issuer = issuer;
  struct Endpoint {
    const char* name;
    std::string* into;
  } endpoints[] = {{"authorization_endpoint", &out.authorization_endpoint},
                   {"token_endpoint", &out.token_endpoint},
                   {"pushed_authorization_request_endpoint", &out.par_endpoint}};
  for (auto& e : endpoints) {
    auto value = strict_json::string_field(*doc, e.name);
    if (!value) return fail("the authorization server's metadata: " + value.error());
    if (!core_->allowed(*value)) return fail(std::string("the authorization server's ") + e.name + " is not an https link");
    *e.into = *value;
  }
  if (auto revocation = strict_json::optional_string_field(*doc, "revocation_endpoint"); revocation && *revocation) {
    if (!core_->allowed(**revocation)) return fail("the authorization server's revocation_endpoint is not an https link");
    out.revocation_endpoint = **revocation;
  }
  auto lists = [&](const char* name, std::string_view wanted) {
    auto it = doc->find(name);
    return it != doc->end() && it->is_array() && std::find(it->begin(), it->end(), wanted) != it->end();
  };
  if (!lists("code_challenge_methods_supported", "S256")) return fail("the authorization server doesn't offer PKCE S256");
  if (!lists("dpop_signing_alg_values_supported", "ES256")) return fail("the authorization server doesn't accept ES256 proofs");
  auto iss_param = doc->find("authorization_response_iss_parameter_supported");
  if (iss_param == doc->end() || *iss_param != true) {
    return fail("the authorization server doesn't name itself in its redirects");
  }
  return out;
}

Result<std::string> OAuthClient::authorize(std::string_view input_view) {
  std::string input(input_view);
  std::optional<std::string> account_did;
  std::optional<std::string> login_hint;
  std::string issuer;
  if (input.rfind("https://", 0) == 0 || input.rfind("http://", 0) == 0) {
    // A server's link: a data server names its authorization server; any
    // other is taken to be one itself.
    std::string server = strip_slash(input);
    if (!core_->allowed(server)) return fail("the server's link is not an https link");
    auto named = issuer_of_data_server(server);
    issuer = named ? *named : server;
  } else {
    auto identity = core_->resolver.resolve(input);
    if (!identity) return fail(identity.error());
    account_did = identity->did;
    login_hint = input;
    auto named = issuer_of_data_server(identity->pds);
    if (!named) return fail(named.error());
    issuer = *named;
  }
  auto server = auth_server(issuer);
  if (!server) return fail(server.error());

  auto key = DpopKey::generate();
  if (!key) return fail(key.error());
  std::string state = random_token(16);
  std::string verifier = pkce_verifier();
  url::FormPairs form = {{"client_id", core_->config.client_id},
                         {"redirect_uri", core_->config.redirect_uri},
                         {"response_type", "code"},
                         {"scope", core_->config.scope},
                         {"state", state},
                         {"code_challenge", pkce_challenge(verifier)},
                         {"code_challenge_method", "S256"}};
  if (login_hint) form.push_back({"login_hint", *login_hint});
  std::optional<std::string> nonce;
  auto response = core_->post_form(server->par_endpoint, form, *key, nonce);
  if (!response) return fail(response.error());
  if (!response->success()) return fail("the authorization server refused the request: " + server_error(*response));
  auto answer = strict_json::parse(response->body);
  if (!answer || !answer->is_object()) return fail("the authorization server's answer doesn't read");
  auto request_uri = strict_json::string_field(*answer, "request_uri");
  if (!request_uri) return fail("the authorization server's answer: " + request_uri.error());

  Record pending = Record::object();
  pending["state"] = state;
  pending["authserver_url"] = server->issuer;
  if (account_did) pending["account_did"] = *account_did;
  pending["scopes"] = core_->config.scope;
  pending["request_uri"] = *request_uri;
  pending["authserver_token_endpoint"] = server->token_endpoint;
  if (server->revocation_endpoint) pending["authserver_revocation_endpoint"] = *server->revocation_endpoint;
  pending["pkce_verifier"] = verifier;
  pending["dpop_key"] = key->private_jwk();
  pending["dpop_authserver_nonce"] = nullable(nonce);
  if (auto stored = core_->store->store_pending(state, pending); !stored) return fail(stored.error());

  auto link = url::parse(server->authorization_endpoint);
  if (!link) return fail("the authorization endpoint is not a valid link");
  auto pairs = link->query_pairs();
  pairs.push_back({"client_id", core_->config.client_id});
  pairs.push_back({"request_uri", *request_uri});
  link->set_query_pairs(pairs);
  return link->href();
}

Result<std::shared_ptr<Session>> OAuthClient::callback(const CallbackParams& params) {
  if (!params.state) return fail("the redirect carries no state");
  auto pending = core_->store->get_pending(*params.state);
  if (!pending) return fail("no login is waiting for this redirect (unknown state)");
  std::string issuer = pending->value("authserver_url", "");
  if (!params.iss) return fail("the redirect doesn't name its authorization server");
  if (*params.iss != issuer) {
    return fail("the redirect comes from another authorization server (" + *params.iss + ") than the login went to");
  }
  auto jwk = pending->find("dpop_key");
  auto verifier = text_member(*pending, "pkce_verifier");
  if (jwk == pending->end() || !verifier) return fail("the login's secrets are missing");
  auto key = DpopKey::from_jwk(nlohmann::json::parse(jwk->dump()));
  if (!key) return fail(key.error());
  auto nonce = text_member(*pending, "dpop_authserver_nonce");
  std::string token_endpoint = pending->value("authserver_token_endpoint", "");
  auto response = core_->post_form(token_endpoint,
                                   {{"grant_type", "authorization_code"},
                                    {"code", params.code},
                                    {"redirect_uri", core_->config.redirect_uri},
                                    {"code_verifier", *verifier},
                                    {"client_id", core_->config.client_id}},
                                   *key, nonce);
  if (!response) return fail(response.error());
  if (!response->success()) return fail("the authorization server refused the code: " + server_error(*response));
  auto tokens = read_token_answer(*response);
  if (!tokens) return fail(tokens.error());
  if (!has_scope(tokens->scope, "atproto")) return fail("the server didn't grant the atproto scope");

  // The token must be for the account that was resolved, and that account's
  // data server must name this authorization server: otherwise a server
  // could hand out tokens for accounts it does not host.
  auto expected = text_member(*pending, "account_did");
  if (expected && tokens->sub != *expected) {
    return fail("the token is for " + tokens->sub + ", not for the account the login was started for (" + *expected +
                ")");
  }
  auto doc = core_->resolver.resolve_did(tokens->sub);
  if (!doc) return fail(doc.error());
  if (!doc->pds || !core_->allowed(*doc->pds)) return fail("the account " + tokens->sub + " names no usable data server");
  auto pds_issuer = issuer_of_data_server(*doc->pds);
  if (!pds_issuer) return fail(pds_issuer.error());
  if (*pds_issuer != issuer) return fail("the account's data server doesn't use this authorization server");
  std::optional<std::string> handle;
  if (auto claimed = claimed_handle(*doc)) {
    if (auto back = core_->resolver.resolve_handle(*claimed); back && *back == tokens->sub) handle = claimed;
  }

  Record record = Record::object();
  record["account_did"] = tokens->sub;
  record["session_id"] = random_token(16);
  record["host_url"] = *doc->pds;
  record["authserver_url"] = issuer;
  record["authserver_token_endpoint"] = token_endpoint;
  if (auto revocation = text_member(*pending, "authserver_revocation_endpoint")) {
    record["authserver_revocation_endpoint"] = *revocation;
  }
  record["scopes"] = pending->value("scopes", core_->config.scope);
  record["dpop_key"] = *jwk;
  record["dpop_authserver_nonce"] = nullable(nonce);
  record["dpop_host_nonce"] = nullptr;
  put_tokens(record, *tokens, issuer, *doc->pds);

  std::string state = *params.state;
  std::string key_text = session_key(tokens->sub, record["session_id"].get<std::string>());
  if (auto stored = core_->store->update([&](StoreFile& f) {
        f.pending.erase(state);
        f.sessions[key_text] = record;
      });
      !stored) {
    return fail(stored.error());
  }
  auto session = std::shared_ptr<Session>(new Session(core_, record, *key, handle));
  std::lock_guard lock(cache_mutex_);
  cache_[key_text] = session;
  return session;
}

Result<std::shared_ptr<Session>> OAuthClient::restore(const std::string& did, const std::string& session_id) {
  std::string key_text = session_key(did, session_id);
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(cache_mutex_);
    if (auto it = cache_.find(key_text); it != cache_.end()) return it->second;
    auto record = core_->store->get_session(did, session_id);
    if (!record) return fail("no stored session for " + did);
    auto jwk = record->find("dpop_key");
    if (jwk == record->end() || !text_member(*record, "access_token")) {
      return fail("the session's keys are missing from the keyring");
    }
    auto key = DpopKey::from_jwk(nlohmann::json::parse(jwk->dump()));
    if (!key) return fail("the session's key is unusable: " + key.error());
    session = std::shared_ptr<Session>(new Session(core_, *record, *key, std::nullopt));
    cache_[key_text] = session;
  }
  if (session->expiring(unix_now())) {
    if (auto renewed = session->refresh(session->access_token()); !renewed) {
      std::lock_guard lock(cache_mutex_);
      if (auto it = cache_.find(key_text); it != cache_.end() && it->second == session) cache_.erase(it);
      return fail(renewed.error());
    }
  }
  return session;
}

Status OAuthClient::logout(const std::shared_ptr<Session>& session) {
  std::string key_text = session_key(session->did(), session->session_id());
  {
    std::lock_guard lock(cache_mutex_);
    cache_.erase(key_text);
  }
  Record record = session->record();
  Status revoked;
  if (auto endpoint = text_member(record, "authserver_revocation_endpoint")) {
    auto token = text_member(record, "refresh_token");
    std::string hint = token ? "refresh_token" : "access_token";
    if (!token) token = text_member(record, "access_token");
    auto nonce = text_member(record, "dpop_authserver_nonce");
    auto response = core_->post_form(*endpoint,
                                     {{"token", token.value_or("")},
                                      {"token_type_hint", hint},
                                      {"client_id", core_->config.client_id}},
                                     session->key_, nonce);
    if (!response) revoked = fail(response.error());
    else if (!response->success()) revoked = fail("the authorization server refused the revocation: " + server_error(*response));
  }
  auto removed = core_->store->remove_session(session->did(), session->session_id());
  if (!revoked) return revoked;
  return removed;
}

// ---- OAuth -----------------------------------------------------------------

Result<std::shared_ptr<OAuth>> OAuth::create(const std::filesystem::path& folder) {
  return create(folder, ClientConfig::defaults());
}

Result<std::shared_ptr<OAuth>> OAuth::create(const std::filesystem::path& folder, ClientConfig config,
                                             SecretSlot secrets) {
  if (config.scope.empty()) return fail("the scope is empty");
  auto redirect = url::parse(config.redirect_uri);
  if (!redirect) return fail(redirect.error());
  auto client_id = url::parse(config.client_id);
  if (!client_id) return fail(client_id.error());
  auto out = std::make_shared<OAuth>();
  out->store_ = FileAuthStore::open(folder, std::move(secrets));
  out->client_ = std::make_unique<OAuthClient>(std::move(config), out->store_);
  return out;
}

Result<std::shared_ptr<Session>> OAuth::finish(const CallbackParams& params) {
  auto session = client_->callback(params);
  if (!session) return fail("Couldn't finish the login: " + session.error());
  if (auto made = store_->set_current(CurrentPair{(*session)->did(), (*session)->session_id()}); !made) {
    return fail(made.error());
  }
  return session;
}

Result<std::optional<std::shared_ptr<Session>>> OAuth::session() {
  auto current = store_->current();
  if (!current) return std::optional<std::shared_ptr<Session>>();
  if (auto valid = check_did(current->first); !valid) return fail(valid.error());
  auto session = client_->restore(current->first, current->second);
  if (!session) return fail("Your login has ended, please connect again (" + session.error() + ").");
  return std::optional<std::shared_ptr<Session>>(*session);
}

Status OAuth::sign_out() {
  if (auto live = session(); live && *live) (void)client_->logout(**live);
  return store_->clear();
}

}  // namespace tolvane::oauth
