/*
 * Finds the account behind a handle or a DID and the data server that holds it.
 * IdentityResolver::resolve leads: a handle is first turned into a DID through DNS and the
 * handle's web site, then the DID's document is fetched and read, and finally the handle and the
 * document are checked against each other. Names pass check_handle or check_did before they go
 * into a link, and all requests go through fetch, which refuses links that allowed_server_url
 * rejects. The resolver's methods are const and work from its configuration, so nothing found is
 * remembered between calls.
 */
#include "oauth/identity.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/strict_json.hpp"
#include "platform/url.hpp"

#ifndef TOLVANE_PLC_DIRECTORY_URL
#error "the identity directory is a setting of the build (TOLVANE_PLC_DIRECTORY_URL)"
#endif
#ifndef TOLVANE_DOH_URL
#error "the DNS-over-HTTPS resolver is a setting of the build (TOLVANE_DOH_URL)"
#endif

namespace tolvane::oauth {

namespace {

// Drops the line break that a text file served over the web often ends with, which check_did would
// refuse.
std::string trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Lets a path be appended with exactly one slash between. Text made only of slashes becomes empty.
std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// A TXT record's data as DNS-over-HTTPS gives it: one or more quoted
// character strings, joined.
std::string txt_data(std::string_view data) {
  std::string out;
  bool quoted = false;
  bool any_quote = data.find('"') != std::string_view::npos;
  // Some resolvers give the data without quotes; it is then the value as it stands.
  if (!any_quote) return std::string(data);
  // Only characters inside quotes are kept, so the space between two strings vanishes:
  // "did=did:plc:ab" "cd" reads as did=did:plc:abcd.
  for (std::size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (quoted) {
      // Takes the character after a backslash literally, so an escaped quote doesn't end the
      // string.
      if (c == '\\' && i + 1 < data.size()) c = data[++i];
      out += c;
    }
  }
  return out;
}

}  // namespace

// The two service links come from the build. Only a build with TOLVANE_TEST_ENDPOINTS lets the
// environment replace them and admits plain http to loopback hosts; an unset variable leaves its
// setting alone.
NetworkConfig NetworkConfig::defaults() {
  NetworkConfig config;
  config.plc_directory = TOLVANE_PLC_DIRECTORY_URL;
  config.doh_url = TOLVANE_DOH_URL;
#ifdef TOLVANE_TEST_ENDPOINTS
  if (const char* v = std::getenv("TOLVANE_TEST_PLC_URL")) config.plc_directory = v;
  if (const char* v = std::getenv("TOLVANE_TEST_DOH_URL")) config.doh_url = v;
  if (const char* v = std::getenv("TOLVANE_TEST_HANDLE_SITE")) config.handle_well_known = v;
  config.allow_http_loopback = true;
#endif
  return config;
}

// The one rule for servers, applied to links about to be fetched and to the data server a DID
// document names. A link that doesn't parse or carries a user name or password is refused whatever
// its scheme.
bool allowed_server_url(const NetworkConfig& config, std::string_view link) {
  auto parsed = url::parse(link);
  if (!parsed || !parsed->username().empty() || !parsed->password().empty()) return false;
  if (parsed->scheme() == "https") return parsed->host_type() != url::HostType::Empty;
  return config.allow_http_loopback && parsed->scheme() == "http" && url::is_loopback_host(*parsed);
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Splits at the second colon: in did:plc:abc it stands at 7, so the method is "plc" and the rest
// "abc". The length is tested first, which also keeps overlong text out of the messages that quote
// the DID.
Status check_did(std::string_view did) {
  if (did.size() > 2048) return fail("the DID is too long");
  if (did.substr(0, 4) != "did:") return fail("\"" + std::string(did) + "\" is not a DID");
  auto colon = did.find(':', 4);
  // A colon at 4 means an empty method, as in "did::abc".
  if (colon == std::string_view::npos || colon == 4) return fail("\"" + std::string(did) + "\" is not a DID");
  for (char c : did.substr(4, colon - 4)) {
    if (c < 'a' || c > 'z') return fail("\"" + std::string(did) + "\" is not a DID");
  }
  std::string_view rest = did.substr(colon + 1);
  if (rest.empty() || rest.back() == ':' || rest.back() == '%') return fail("\"" + std::string(did) + "\" is not a DID");
  // No slash, '?' or '#' gets through, so resolve_did can put the DID into a link without it
  // starting a new path segment, query or fragment.
  for (char c : rest) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != ':' && c != '%' && c != '-') {
      return fail("\"" + std::string(did) + "\" is not a DID");
    }
  }
  return {};
}

// Applies the host name limits: 253 characters in all, labels of 1 to 63 letters, digits and inner
// hyphens, and at least two labels. Either case passes; resolve_handle lowercases beforehand.
Status check_handle(std::string_view handle) {
  auto bad = [&] { return fail("\"" + std::string(handle) + "\" is not a handle"); };
  if (handle.empty() || handle.size() > 253) return bad();
  std::size_t labels = 0;
  std::size_t start = 0;
  while (true) {
    auto dot = handle.find('.', start);
    // For "ab.example" the dot is at 2, giving "ab", and the next round starts at 3 and takes the
    // rest. A leading, doubled or trailing dot yields an empty label and is refused.
    std::string_view label = handle.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return bad();
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return bad();
    }
    ++labels;
    if (dot == std::string_view::npos) {
      // The last label names a top-level domain, which never starts with a digit.
      if (std::isdigit(static_cast<unsigned char>(label.front()))) return bad();
      break;
    }
    start = dot + 1;
  }
  if (labels < 2) return bad();
  return {};
}

// Strict about the document as a whole and its id, lenient about the lists: entries of the wrong
// shape are skipped. `pds` stays unset when no service fits, which resolve treats as an error.
Result<DidDocument> read_did_document(std::string_view did, std::string_view body) {
  auto parsed = strict_json::parse(body);
  if (!parsed) return fail("the DID document of " + std::string(did) + " doesn't read: " + parsed.error());
  const auto& doc = *parsed;
  if (!doc.is_object()) return fail("the DID document of " + std::string(did) + " is not an object");
  auto id = strict_json::string_field(doc, "id");
  if (!id) return fail("the DID document of " + std::string(did) + ": " + id.error());
  // Keeps a server from answering with another account's document; the comparison is exact, case
  // included.
  if (*id != did) return fail("the DID document asked for " + std::string(did) + " is that of " + *id);
  DidDocument out;
  out.id = *id;
  if (auto aka = doc.find("alsoKnownAs"); aka != doc.end() && aka->is_array()) {
    for (const auto& item : *aka) {
      if (item.is_string()) out.also_known_as.push_back(item.get<std::string>());
    }
  }
  if (auto services = doc.find("service"); services != doc.end() && services->is_array()) {
    for (const auto& service : *services) {
      if (!service.is_object()) continue;
      auto sid = service.find("id");
      if (sid == service.end() || !sid->is_string()) continue;
      std::string sid_text = sid->get<std::string>();
      // The id may be written relative to the document or in full with the DID in front.
      if (sid_text != "#atproto_pds" && sid_text != std::string(did) + "#atproto_pds") continue;
      auto type = service.find("type");
      auto endpoint = service.find("serviceEndpoint");
      // A type that isn't a string compares unequal, so it needs no test of its own.
      if (type == service.end() || *type != "AtprotoPersonalDataServer") continue;
      if (endpoint == service.end() || !endpoint->is_string()) continue;
      // The first entry that passes the tests above wins. Its link is not judged here; resolve
      // checks it.
      out.pds = strip_trailing_slashes(endpoint->get<std::string>());
      break;
    }
  }
  return out;
}

std::optional<std::string> claimed_handle(const DidDocument& doc) {
  for (const auto& entry : doc.also_known_as) {
    if (entry.rfind("at://", 0) == 0 && entry.size() > 5) return lowercase(std::string_view(entry).substr(5));
  }
  return std::nullopt;
}

namespace {

// A GET that follows no redirect, of an https link (or a loopback http one
// where the configuration allows it); an empty `accept` sends no Accept.
Result<http::Response> fetch(const NetworkConfig& config, const std::string& link, std::string_view accept,
                             std::size_t max_body) {
  if (!allowed_server_url(config, link)) return fail("refusing to fetch " + link + ": not an https link");
  http::Request request;
  request.url = link;
  if (!accept.empty()) request.headers.push_back({"Accept", std::string(accept)});
  // A redirect could lead to a link that never passed the check above, so it comes back as the
  // response instead.
  request.follow_redirects = false;
  request.max_body = max_body;
  return http::send(request);
}

}  // namespace

// Gives whatever JSON value the body holds, so a caller that needs an object must test for it.
Result<nlohmann::json> IdentityResolver::get_json(const std::string& link, std::size_t max_body) const {
  auto response = fetch(config_, link, "application/json", max_body);
  if (!response) return fail(response.error());
  if (!response->success()) return fail(link + " answered " + http::status_text(response->status));
  auto parsed = strict_json::parse(response->body);
  if (!parsed) return fail(link + " gave a body that doesn't read: " + parsed.error());
  return std::move(*parsed);
}

// Has three outcomes that resolve_handle tells apart: a DID, an empty optional when DNS holds no
// claim, and a failure when the lookup or its answer went wrong.
Result<std::optional<std::string>> IdentityResolver::handle_from_dns(const std::string& handle) const {
  auto query = url::parse(config_.doh_url);
  if (!query) return fail("the DNS-over-HTTPS resolver's link is not valid");
  query->set_query_pairs({{"name", "_atproto." + handle}, {"type", "TXT"}});
  std::string link = query->href();
  auto response = fetch(config_, link, "application/dns-json", 64 * 1024);
  if (!response) return fail(response.error());
  if (!response->success()) return fail("the DNS resolver answered " + http::status_text(response->status));
  auto parsed = strict_json::parse(response->body);
  if (!parsed || !parsed->is_object()) return fail("the DNS resolver's answer doesn't read");
  auto answers = parsed->find("Answer");
  // A name without records comes back without an Answer list, which means no claim rather than an
  // error.
  if (answers == parsed->end() || !answers->is_array()) return std::optional<std::string>();
  std::vector<std::string> dids;
  for (const auto& answer : *answers) {
    if (!answer.is_object()) continue;
    auto type = answer.find("type");
    auto data = answer.find("data");
    // 16 is the TXT record type. An answer can list other types as well, such as the CNAME that
    // led there.
    if (type == answer.end() || *type != 16 || data == answer.end() || !data->is_string()) continue;
    std::string text = txt_data(data->get<std::string>());
    // Other TXT records under the same name are passed over, not treated as errors.
    if (text.rfind("did=", 0) != 0) continue;
    dids.push_back(text.substr(4));
  }
  if (dids.empty()) return std::optional<std::string>();
  // Several records naming different accounts answer nothing trustworthy.
  for (const auto& did : dids) {
    if (did != dids.front()) return fail("the DNS records of " + handle + " name more than one account");
  }
  // All entries are equal by now, so checking the first covers repeated records too.
  if (auto valid = check_did(dids.front()); !valid) return fail(valid.error());
  return std::optional<std::string>(dids.front());
}

// Fills the handle into the configured link, where 8 is the length of "{handle}". A 404 means the
// site makes no claim; another unsuccessful status or a body that isn't a DID is a failure.
Result<std::optional<std::string>> IdentityResolver::handle_from_https(const std::string& handle) const {
  std::string link = config_.handle_well_known;
  if (auto at = link.find("{handle}"); at != std::string::npos) link.replace(at, 8, handle);
  auto response = fetch(config_, link, "", 2048);
  if (!response) return fail(response.error());
  if (response->status == 404) return std::optional<std::string>();
  if (!response->success()) return fail(link + " answered " + http::status_text(response->status));
  std::string did = trim(response->body);
  if (auto valid = check_did(did); !valid) return fail(link + " doesn't answer a DID");
  return std::optional<std::string>(did);
}

// Asks DNS and the web site both, even when the first answers, because a disagreement between them
// must be noticed. The handle is checked before either lookup puts it into a link.
Result<std::string> IdentityResolver::resolve_handle(std::string_view handle_in) const {
  std::string handle = lowercase(handle_in);
  if (auto valid = check_handle(handle); !valid) return fail(valid.error());
  auto dns = handle_from_dns(handle);
  auto web = handle_from_https(handle);
  // A failed lookup counts as no answer here, so one working source is enough.
  std::optional<std::string> from_dns = dns ? *dns : std::nullopt;
  std::optional<std::string> from_web = web ? *web : std::nullopt;
  if (from_dns && from_web && *from_dns != *from_web) {
    return fail("the handle " + handle + " names two different accounts (" + *from_dns + " in DNS, " + *from_web +
                " on its web site)");
  }
  if (from_dns) return *from_dns;
  if (from_web) return *from_web;
  // "no account found" stands only when both lookups worked and found nothing. If DNS failed and
  // the site answered 404, the DNS error is the reason shown.
  std::string why = "no account found";
  if (!dns) why = dns.error();
  else if (!web) why = web.error();
  return fail("couldn't resolve the handle " + handle + ": " + why);
}

// Supports two methods: did:plc is looked up in the directory under the whole DID, and did:web on
// the host it names.
Result<DidDocument> IdentityResolver::resolve_did(std::string_view did) const {
  if (auto valid = check_did(did); !valid) return fail(valid.error());
  std::string link;
  if (did.rfind("did:plc:", 0) == 0) {
    link = strip_trailing_slashes(config_.plc_directory) + "/" + std::string(did);
  } else if (did.rfind("did:web:", 0) == 0) {
    std::string host = std::string(did.substr(8));
    // Only host-level did:web names are accounts; a port is written as %3A.
    if (host.find(':') != std::string::npos) return fail("unsupported DID: " + std::string(did));
    // Runs after plain colons are refused, since it puts one in: localhost%3A8080 becomes
    // localhost:8080. Only one port is expected, so a percent sign still left is refused next.
    if (auto pct = host.find("%3A"); pct != std::string::npos) host.replace(pct, 3, ":");
    if (host.find('%') != std::string::npos) return fail("unsupported DID: " + std::string(did));
    std::string scheme = "https://";
    // The prefixes only choose the scheme; fetch still decides whether the link may be used.
    if (config_.allow_http_loopback && (host.rfind("localhost", 0) == 0 || host.rfind("127.", 0) == 0)) {
      scheme = "http://";
    }
    link = scheme + host + "/.well-known/did.json";
  } else {
    return fail("unsupported DID method: " + std::string(did));
  }
  auto response = fetch(config_, link, "application/json", 256 * 1024);
  if (!response) return fail(response.error());
  if (response->status == 404) return fail("no DID document for " + std::string(did));
  if (!response->success()) return fail(link + " answered " + http::status_text(response->status));
  // Passes on the DID that was asked for, so that the document's id is held against it.
  return read_did_document(did, response->body);
}

// Accepts a DID or a handle. Anything not starting with "did:" is taken as a handle, and then a
// mismatch is fatal; for a DID the handle is an extra that may stay unset.
Result<Identity> IdentityResolver::resolve(std::string_view input) const {
  Identity out;
  std::optional<std::string> typed_handle;
  if (input.rfind("did:", 0) == 0) {
    out.did = std::string(input);
  } else {
    typed_handle = lowercase(input);
    auto did = resolve_handle(*typed_handle);
    if (!did) return fail(did.error());
    out.did = *did;
  }
  auto doc = resolve_did(out.did);
  if (!doc) return fail(doc.error());
  if (!doc->pds) return fail("the account " + out.did + " names no data server");
  // This link comes from the fetched document, so it must pass the same rule as the links fetched
  // here before callers get it.
  if (!allowed_server_url(config_, *doc->pds)) {
    return fail("the account's data server is not an https link: " + *doc->pds);
  }
  out.pds = *doc->pds;
  auto claimed = claimed_handle(*doc);
  if (typed_handle) {
    // The handle led to the DID; the document must claim it back.
    if (claimed != typed_handle) {
      // A document that claims no handle at all ends here too, since an empty optional differs
      // from the typed one.
      return fail("the account " + out.did + " doesn't claim the handle " + *typed_handle);
    }
    out.handle = typed_handle;
  } else if (claimed) {
    // Looks the claimed handle up in the other direction. A failed lookup or another DID leaves
    // the handle out but doesn't fail the call, because the DID already identifies the account.
    auto back = resolve_handle(*claimed);
    if (back && *back == out.did) out.handle = claimed;
  }
  return out;
}

}  // namespace tolvane::oauth
