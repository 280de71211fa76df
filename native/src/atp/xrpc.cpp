/*
 * Talks to an account's data server over XRPC: logs in, refreshes the tokens, creates, deletes and
 * lists rating records, and finds out which server to ask. The requests built here go through
 * call, which turns anything but a 2xx answer into an error worded by its caller; a body that is
 * needed but can't be read becomes a "Parse error". Nothing is kept between calls: server and
 * tokens come in as arguments, and refreshed tokens go back to the caller, to be saved with
 * store_refreshed_tokens. needs_refresh decides from the error text alone, so the wording of the
 * errors matters to control flow.
 */
#include "atp/xrpc.hpp"

#include <iterator>
#include <unordered_set>

#include "platform/http.hpp"
#include "platform/strict_json.hpp"
#include "platform/url.hpp"

#ifndef TOLVANE_DEFAULT_PDS_HOST
#define TOLVANE_DEFAULT_PDS_HOST "bsky.social"
#endif

namespace tolvane::atp {

using nlohmann::json;
namespace sj = tolvane::strict_json;

namespace {

// needs_refresh finds this text by the word "expired"; reworded without it, a 401 would no longer
// lead to a refresh. The three escaped bytes are a dash in UTF-8.
constexpr std::string_view kSessionExpired = "Session expired \xE2\x80\x94 please reconnect your account.";
constexpr std::string_view kDecodeError = "error decoding response body";

// What a call does with each kind of answer.
struct CallTexts {
  // Left empty, a 401 is worded like the other refusals.
  std::string_view on_401;     // the whole text for a 401
  std::string_view on_status;  // prefix before "({status}): {body}" or "({status})"
  bool show_body;              // whether the body follows the status
};

// A body that broke off while being read counts as none, so no fragment ends up in an error text.
std::string body_text(const http::Response& r) { return r.body_error ? std::string() : r.body; }

// Sends the request; the XRPC error texts for everything but a 2xx answer.
Result<http::Response> call(http::Request request, const CallTexts& texts) {
  // An answer whose body failed to arrive keeps its status, so a refusal is still worded as one.
  // In return, whoever reads a 2xx body has to look at body_error first.
  request.keep_status_on_body_error = true;
  auto res = http::send(request);
  if (!res) return fail("Network error: " + res.error());
  if (res->success()) return res;
  if (res->status == 401 && !texts.on_401.empty()) return fail(std::string(texts.on_401));
  std::string text = std::string(texts.on_status) + " (" + http::status_text(res->status) + ")";
  // An answer without a body (a redirect, say) ends at its status.
  if (const auto body = body_text(*res); texts.show_body && !body.empty()) text += ": " + body;
  return fail(text);
}

// The body of a 2xx answer as strict JSON, or "Parse error: {}".
Result<json> parse_body(const http::Response& r) {
  if (r.body_error) return fail("Parse error: " + *r.body_error);
  auto parsed = sj::parse(r.body);
  // The callers look fields up by name, so valid JSON that is not an object, such as a list, is
  // refused too. The parser's own reason gives way to one fixed text.
  if (!parsed || !parsed->is_object()) return fail("Parse error: " + std::string(kDecodeError));
  return std::move(*parsed);
}

Result<CreateSessionResponse> read_session_response(const http::Response& r) {
  auto body = parse_body(r);
  if (!body) return fail(body.error());
  CreateSessionResponse out;
  // Each key is paired with the member it fills. All four are required: a single missing one fails
  // the whole answer, so no half-filled session is returned.
  for (auto [key, slot] : {std::pair{"did", &out.did}, std::pair{"handle", &out.handle},
                           std::pair{"accessJwt", &out.access_jwt}, std::pair{"refreshJwt", &out.refresh_jwt}}) {
    auto v = sj::string_field(*body, key);
    if (!v) return fail("Parse error: " + std::string(kDecodeError));
    *slot = std::move(*v);
  }
  return out;
}

http::Request json_post(const std::string& url, const json& body, const std::string* bearer) {
  http::Request r;
  r.method = http::Method::Post;
  r.url = url;
  // With the replace handler, text that is not valid UTF-8 is sent with replacement characters; by
  // default dump would throw.
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  r.headers.push_back({"Content-Type", "application/json"});
  // A null bearer sends no Authorization header, as for the login, where there is no token yet.
  if (bearer) r.headers.push_back({"Authorization", "Bearer " + *bearer, true});
  return r;
}

// Query values that can't change the query: unreserved characters and ':'
// stay as they are, everything else is percent-encoded.
std::string query_value(std::string_view v) { return url::percent_encode(v, ":"); }

}  // namespace

std::string_view default_pds_host() { return TOLVANE_DEFAULT_PDS_HOST; }
std::string default_pds_base() { return "https://" + std::string(default_pds_host()); }

Result<std::string> pds_for_identifier(const oauth::IdentityResolver& resolver, std::string_view identifier,
                                       const std::string& default_base) {
  // A text that merely starts with "did:" is not enough; it must also pass check_did. What is
  // neither a DID nor a handle goes to default_base without a lookup.
  const bool did = identifier.rfind("did:", 0) == 0 && oauth::check_did(identifier).ok();
  if (!did && !oauth::check_handle(identifier).ok()) return default_base;
  auto identity = resolver.resolve(identifier);
  // A failed lookup is an error, not a reason to use default_base, so a password is not offered to
  // a server the account may have nothing to do with.
  if (!identity) return fail("Couldn't find the server of " + std::string(identifier) + ": " + identity.error());
  std::string pds = identity->pds;
  while (!pds.empty() && pds.back() == '/') pds.pop_back();
  return pds;
}

Result<std::string> resolve_pds(const oauth::IdentityResolver& resolver, const AtpSession& session) {
  // A stored server is used as it stands and saves the lookup.
  if (!session.pds.empty()) return session.pds;
  return pds_for_identifier(resolver, session.did, default_pds_base());
}

Result<CreateSessionResponse> create_session(const std::string& pds_base, std::string_view identifier,
                                             std::string_view password) {
  json body{{"identifier", identifier}, {"password", password}};
  auto request = json_post(pds_base + "/xrpc/com.atproto.server.createSession", body, nullptr);
  // The app password goes to the server the identity names and nowhere
  // else: a redirect is answered as the refusal it is, never followed.
  request.follow_redirects = false;
  request.credential_body = true;
  // A 401 here means the credentials were refused, not that a token ran out, so it has its own
  // text, which needs_refresh doesn't match.
  auto res = call(std::move(request), {"Invalid handle or app password.", "Login failed", true});
  if (!res) return fail(res.error());
  return read_session_response(*res);
}

Result<CreateSessionResponse> refresh_session(const std::string& refresh_token, const std::string& pds_base) {
  http::Request r;
  r.method = http::Method::Post;
  r.url = pds_base + "/xrpc/com.atproto.server.refreshSession";
  // The refresh token takes the access token's place as bearer, and the request has no body. The
  // answer must hold both tokens again, so the caller has a full pair to save.
  r.headers.push_back({"Authorization", "Bearer " + refresh_token, true});
  // A 401 reads like any other refusal here.
  auto res = call(r, {"", "Refresh failed", false});
  if (!res) return fail(res.error());
  return read_session_response(*res);
}

Result<std::string> record_key(std::string_view at_uri) {
  auto slash = at_uri.rfind('/');
  if (at_uri.substr(0, 5) != "at://" || slash == std::string_view::npos || slash + 1 == at_uri.size())
    return fail("Invalid AT-URI: " + std::string(at_uri));
  return std::string(at_uri.substr(slash + 1));
}

Status check_own_record(std::string_view at_uri, std::string_view repo_did) {
  auto key = record_key(at_uri);
  if (!key) return fail(key.error());
  // The URI is rebuilt from the account's own parts and compared whole, so another repo, another
  // collection or an extra path segment all fail to match.
  const std::string expected = "at://" + std::string(repo_did) + "/" + std::string(kCollection) + "/" + *key;
  if (at_uri != expected)
    return fail("Can't delete " + std::string(at_uri) + ": it is not a rating record of the connected account (" +
                std::string(repo_did) + ").");
  return {};
}

Result<std::string> post_record(const AtpSession& session, const PostRatingParams& params) {
  // No record key is sent, so the server picks one; the URI returned is how the record is found
  // later. session.pds must already be filled in, since it starts the address as it is.
  json body{{"repo", session.did}, {"collection", kCollection}, {"record", rating_record(params)}};
  auto res = call(json_post(session.pds + "/xrpc/com.atproto.repo.createRecord", body, &session.access_jwt),
                  {kSessionExpired, "Post failed", true});
  if (!res) return fail(res.error());
  auto parsed = parse_body(*res);
  if (!parsed) return fail(parsed.error());
  auto uri = sj::string_field(*parsed, "uri");
  if (!uri) return fail("Parse error: " + std::string(kDecodeError));
  return std::move(*uri);
}

Status delete_record(const AtpSession& session, std::string_view at_uri) {
  auto key = record_key(at_uri);
  if (!key) return fail(key.error());
  // Only the key comes from at_uri, while repo and collection are the session's own. A URI of
  // another account would therefore name this account's rating with the same key, which
  // check_own_record rules out beforehand.
  json body{{"repo", session.did}, {"collection", kCollection}, {"rkey", *key}};
  auto res = call(json_post(session.pds + "/xrpc/com.atproto.repo.deleteRecord", body, &session.access_jwt),
                  {kSessionExpired, "Delete failed", true});
  if (!res) return fail(res.error());
  return {};
}

Status list_ratings(const std::string& pds_base, std::string_view did, const std::optional<std::string>& access_token,
                    const PageSink& on_page, const ListingBounds& bounds) {
  std::optional<std::string> cursor;
  // The cursors given so far, by their hash: a cursor is the server's text
  // and may be long, and a false match among a few thousand 64-bit hashes
  // is out of reach.
  std::unordered_set<std::size_t> seen;
  std::size_t records = 0;
  for (std::size_t pages = 0;; ++pages) {
    // Tested before the request: with a limit of 3, three pages are fetched, and the error comes
    // only if the third still offers a cursor.
    if (pages == bounds.max_pages)
      return fail("List failed: the server offered more than " + std::to_string(bounds.max_pages) +
                  " pages; the listing was stopped there.");
    http::Request r;
    r.url = pds_base + "/xrpc/com.atproto.repo.listRecords?repo=" + query_value(did) + "&collection=" +
            std::string(kCollection) + "&limit=100";
    // The cursor is the server's own text; encoded, an "&" in it can't start another parameter.
    if (cursor) r.url += "&cursor=" + query_value(*cursor);
    if (access_token) r.headers.push_back({"Authorization", "Bearer " + *access_token, true});
    auto res = call(r, {kSessionExpired, "List failed", true});
    if (!res) return fail(res.error());
    if (res->body_error) return fail("Parse error: " + *res->body_error);
    std::vector<AtpRatingRecord> page;
    // This also overwrites cursor with the one for the next page, or with none.
    if (!read_list_page(res->body, page, cursor)) return fail("Parse error: " + std::string(kDecodeError));
    records += page.size();
    // Counted before the page is handed on, so on_page doesn't receive records beyond the limit.
    if (records > bounds.max_records)
      return fail("List failed: the server listed more than " + std::to_string(bounds.max_records) +
                  " ratings; the listing was stopped there.");
    // A failure of the sink stops the listing and is returned as it is. Pages go out as they
    // arrive, so after a later error the sink has already had the earlier ones.
    if (auto st = on_page(std::move(page)); !st) return st;
    if (!cursor || cursor->empty()) return {};
    // insert reports false for a cursor met before: after a, b, a the listing stops at the third,
    // where it would otherwise circle until a bound is reached.
    if (!seen.insert(std::hash<std::string>{}(*cursor)).second)
      return fail("List failed: the server gave the same cursor twice, so its pages would never end.");
  }
}

Result<std::vector<AtpRatingRecord>> list_ratings(const std::string& pds_base, std::string_view did,
                                                  const std::optional<std::string>& access_token) {
  std::vector<AtpRatingRecord> all;
  auto listed = list_ratings(pds_base, did, access_token, [&](std::vector<AtpRatingRecord>&& page) -> Status {
    // page is a named reference and would be copied from; the move iterators move its records out
    // instead.
    all.insert(all.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    return {};
  });
  if (!listed) return fail(listed.error());
  return all;
}

Status list_own_ratings(const AtpSession& session, const PageSink& on_page) {
  return list_ratings(session.pds, session.did, session.access_jwt, on_page);
}

bool needs_refresh(std::string_view error) {
  // The search is case-sensitive, so "ExpiredToken", an error name from the server's body, needs a
  // test of its own. It gets here because the record calls include the body in their error text.
  return error.find("expired") != std::string_view::npos || error.find("ExpiredToken") != std::string_view::npos ||
         error.find("401") != std::string_view::npos;
}

Status store_refreshed_tokens(DbState& db, const TokenKeyring& keyring, const TokenPair& tokens) {
  // The pair is saved within one with_db call, so both tokens are written through the same
  // connection.
  return with_db(db, [&](GraphConnection& conn) { return store_tokens(conn, keyring, tokens); });
}

}  // namespace tolvane::atp
