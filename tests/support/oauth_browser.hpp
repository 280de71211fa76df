/*
 * Fetches the authorization page, posts the credentials and then the account's DID to the issuer's
 * API, and builds the program's redirect link from the URL in the last answer. The order matters
 * because the steps share one cookie map: send() stores the cookies of each answer and returns
 * them with the next request, and api() copies the CSRF cookie into a header. A step that fails
 * ends the login with an error result.
 */
#pragma once
// The user's part of an OAuth login against the reference AT Protocol
// server, done as a browser does it: the authorization page (which sets the
// CSRF cookie), then sign-in and consent through the server's own screens'
// API. Gives the redirect link the server sends the browser to, as the
// program receives it.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "oauth/client.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"
#include "platform/url.hpp"

namespace tolvane::test {

class Browser {
 public:
  explicit Browser(std::string issuer) : issuer_(std::move(issuer)) {}

  Result<std::string> approve(const std::string& authorize_link, const std::string& username,
                              const std::string& password, const std::string& did) {
    http::Request page;
    page.url = authorize_link;
    // With redirects left alone, a page that sends the browser elsewhere shows up as a status
    // other than 200 and is reported as a failure.
    page.follow_redirects = false;
    page.headers = {{"Accept", "text/html"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"},
                    {"Sec-Fetch-Site", "none"}, {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"}};
    auto shown = send(page);
    if (!shown) return fail(shown.error());
    if (shown->status != 200) return fail("the authorization page answered " + http::status_text(shown->status));
    auto signed_in = api(authorize_link, "sign-in",
                         {{"locale", "en"}, {"username", username}, {"password", password}, {"remember", true}});
    if (!signed_in) return fail(signed_in.error());
    auto consent = api(authorize_link, "consent", {{"did", did}});
    if (!consent) return fail(consent.error());
    auto link = url::parse(consent->value("url", ""));
    if (!link) return fail("no redirect in the consent's answer: " + consent->dump());
    url::FormPairs back;
    // Carries over only the OAuth answer's parameters and puts them on the program's own redirect
    // address: a link ending in "?code=a&state=b&x=1" comes back with "?code=a&state=b".
    for (auto& [k, v] : link->query_pairs()) {
      if (k == "code" || k == "state" || k == "iss" || k == "error" || k == "error_description") back.push_back({k, v});
    }
    return std::string(oauth::kRedirectUri) + "?" + url::serialize_form(back);
  }

 private:
  // Posts as a script on the authorization page would, hence the Origin, Referer and same-origin
  // headers. The page must have been fetched first, since the CSRF token comes from its cookie.
  Result<nlohmann::json> api(const std::string& referer, const std::string& endpoint, const nlohmann::json& body) {
    http::Request r;
    r.method = http::Method::Post;
    r.url = issuer_ + "/@atproto/oauth-provider/~api/" + endpoint;
    r.follow_redirects = false;
    r.body = body.dump();
    r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Origin", issuer_},
                 {"Referer", referer}, {"Sec-Fetch-Mode", "same-origin"}, {"Sec-Fetch-Site", "same-origin"},
                 {"Sec-Fetch-Dest", "empty"}, {"X-CSRF-Token", cookies_["csrf-token"]},
                 {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"}};
    auto answer = send(r);
    if (!answer) return fail(answer.error());
    // The last argument turns exceptions off, so a body that is not JSON gives a discarded value
    // and is reported together with the status.
    auto parsed = nlohmann::json::parse(answer->body, nullptr, false);
    if (answer->status != 200 || parsed.is_discarded()) {
      return fail(endpoint + " answered " + http::status_text(answer->status) + ": " + answer->body);
    }
    return parsed;
  }

  // Takes the request by value, so the Cookie header is added to a copy.
  Result<http::Response> send(http::Request r) {
    std::string jar;
    for (auto& [k, v] : cookies_) jar += (jar.empty() ? "" : "; ") + k + "=" + v;
    if (!jar.empty()) r.headers.push_back({"Cookie", jar});
    auto answer = http::send(r);
    if (answer) {
      for (auto& [name, value] : answer->headers) {
        // Matches the lower-case spelling only, so it relies on http::send giving header names in
        // that form.
        if (name != "set-cookie") continue;
        // Keeps just the name and value: "a=1; Path=/" is stored as a = 1. Path, expiry and the
        // other attributes are ignored, and a later cookie of the same name replaces the earlier
        // one.
        auto pair = value.substr(0, value.find(';'));
        auto eq = pair.find('=');
        if (eq != std::string::npos) cookies_[pair.substr(0, eq)] = pair.substr(eq + 1);
      }
    }
    return answer;
  }

  std::string issuer_;
  std::map<std::string, std::string> cookies_;
};

}  // namespace tolvane::test
