/*
 * Sends HTTP requests with libcurl and follows redirects itself, one curl transfer per hop. send
 * and send_streaming both go through run, which keeps the time budget, the current link and
 * whether credentials may still be sent. For each hop it calls perform_hop, which borrows a client
 * through ClientLease, sets its options and lets curl feed on_header_line and on_body_bytes. These
 * fill an Exchange, from which run decides to deliver, follow or fail. Requests with the same
 * Connections share its idle clients, guarded by a mutex.
 */
#include "platform/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/url.hpp"

namespace tolvane::http {

// Clients not in use at the moment. A curl handle may serve only one thread at a time, so a client
// is taken out of the list while a request has it.
struct Connections::Idle {
  std::mutex mutex;
  std::vector<std::unique_ptr<CURL, void (*)(CURL*)>> clients;
};

Connections::Connections() : idle_(std::make_unique<Idle>()) {}
// Defined here, where Idle is complete, because destroying the owned Idle needs the full type.
Connections::~Connections() = default;

// The curl client of one request: one that a request before it left with
// its connections open, when the request has a set of them, else a new one.
// Given back at the end, unless the request has none (then it closes).
struct ClientLease {
  using Client = std::unique_ptr<CURL, void (*)(CURL*)>;

  explicit ClientLease(Connections* connections)
      : idle(connections ? connections->idle_.get() : nullptr), client(nullptr, curl_easy_cleanup) {
    if (idle) {
      std::lock_guard lock(idle->mutex);
      if (!idle->clients.empty()) {
        // The client given back last is taken first.
        client = std::move(idle->clients.back());
        idle->clients.pop_back();
      }
    }
    if (client) {
      curl_easy_reset(client.get());  // the options go; open connections, DNS answers and TLS sessions stay
    } else {
      client.reset(curl_easy_init());
    }
  }
  ~ClientLease() {
    // Without a set the client is closed by its own deleter when the member goes.
    if (!idle || !client) return;
    std::lock_guard lock(idle->mutex);
    try {
      idle->clients.push_back(std::move(client));
    } catch (...) {
      // Out of memory: the client closes here instead of waiting for reuse.
    }
  }
  ClientLease(const ClientLease&) = delete;
  ClientLease& operator=(const ClientLease&) = delete;

  Connections::Idle* idle;
  Client client;
};

namespace {

constexpr int kMaxRedirects = 10;

struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, CurlListDeleter>;

// Run before the first client is made; call_once keeps threads that start together from
// initialising curl at the same time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Through unsigned char, because tolower is undefined for negative values, which a plain char
  // above 127 can have.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Line ends count as blanks too, since curl hands over header lines with their CR LF.
std::string trim(std::string_view s) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string sending_error(const std::string& url) { return "error sending request for url (" + url + ")"; }
std::string redirect_error(const std::string& url) { return "error following redirect for url (" + url + ")"; }

// A link curl is given: parsed the way browsers read links, http or https
// only, and written back in its normal form so that curl never sees a text
// it would read differently.
std::optional<url::Url> parse_web_url(std::string_view text, const url::Url* base = nullptr) {
  auto parsed = url::parse(text, base);
  if (!parsed) return std::nullopt;
  if (parsed->scheme() != "http" && parsed->scheme() != "https") return std::nullopt;
  if (parsed->hostname().empty()) return std::nullopt;
  return std::move(*parsed);
}

// Scheme, host and port: what decides whether credentials may follow.
std::string authority_of(const url::Url& u) {
  auto port = u.port_number();
  return u.scheme() + "://" + u.hostname() + ":" + std::to_string(port ? *port : 0);
}

// Other 3xx answers, such as 304, are delivered like any other status.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one exchange with one server collects.
struct Exchange {
  const std::function<Status(const Response&)>* on_head = nullptr;
  const std::function<Status(std::string_view)>* on_chunk = nullptr;
  bool keep_body = true;
  bool may_redirect = false;  // a 3xx with Location is followed, not delivered
  std::size_t max_body = 0;

  Response response;
  bool head_done = false;
  bool is_redirect = false;  // the answer is a redirect we follow
  std::optional<std::string> location;
  std::optional<std::string> own_error;  // set when a callback stopped the transfer
};

// curl calls this once for each header line, the status line and the closing blank line included.
// Returning anything but n stops the transfer.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 1xx answers): start over.
    ex->response.headers.clear();
    ex->response.content_length.reset();
    ex->location.reset();
    ex->head_done = false;
    auto sp = line.find(' ');
    long status = 0;
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      // At most three characters are read: "HTTP/1.1 404 Not Found" gives 404. If there is no
      // number, the status stays 0.
      std::from_chars(rest.data(), rest.data() + std::min<size_t>(3, rest.size()), status);
    }
    ex->response.status = status;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // The blank line after an interim 1xx answer isn't the end of the head; the final status line
    // is still to come.
    if (ex->response.status >= 100 && ex->response.status < 200) return n;
    ex->head_done = true;
    // Decided only here, once all headers are known. A 3xx without Location isn't followed and
    // goes to the caller as it is.
    ex->is_redirect = ex->may_redirect && is_redirect_status(ex->response.status) && ex->location;
    // on_head therefore runs before any body byte and doesn't see redirects that are followed. An
    // empty std::function is skipped.
    if (!ex->is_redirect && ex->on_head && *ex->on_head) {
      auto st = (*ex->on_head)(ex->response);
      if (!st) {
        // curl would report only a write error, so the callback's own text is kept for run to
        // return.
        ex->own_error = st.error();
        return 0;
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = lower(trim(line.substr(0, colon)));
  std::string value = trim(line.substr(colon + 1));
  if (name == "content-length") {
    std::uint64_t len = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), len);
    // Taken only if the whole value is a number that fits: "120" sets it, "120, 120" or an
    // overflow leaves it unset.
    if (ec == std::errc() && p == value.data() + value.size()) ex->response.content_length = len;
  } else if (name == "location") {
    ex->location = value;
  }
  // Stored with the name in lower case, which Response::header relies on. Repeated headers stay
  // separate entries.
  ex->response.headers.emplace_back(std::move(name), std::move(value));
  return n;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->is_redirect) return 0;  // the body of a redirect is not wanted: stop reading it
  if (ex->keep_body) {
    // Tested before appending, so the body never grows past the limit: with max_body 10 and 8
    // bytes held, 2 more fit and 3 fail.
    if (ex->response.body.size() + n > ex->max_body) {
      ex->own_error = "response body is larger than " + std::to_string(ex->max_body) + " bytes";
      return 0;
    }
    ex->response.body.append(data, n);
  }
  // Each piece is handed on as it comes. The view points into curl's buffer and is valid only
  // during the call.
  if (ex->on_chunk && *ex->on_chunk) {
    auto st = (*ex->on_chunk)(std::string_view(data, n));
    if (!st) {
      ex->own_error = st.error();
      return 0;
    }
  }
  return n;
}

const char* method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

// Negative durations become 0. Callers raise that to 1, because curl reads 0 as its default
// connect timeout or as no total timeout.
long to_curl_ms(std::chrono::milliseconds d) { return static_cast<long>(std::max<std::int64_t>(d.count(), 0)); }

// What changes from one redirect to the next. body is borrowed: it points to the request's body or
// to run's empty_body, and both outlive the loop.
struct Hop {
  std::string url;
  Method method;
  const std::string* body;
  bool send_credentials;
};

// One request to one server, no redirect followed. Fills `ex`; the result
// is curl's code.
CURLcode perform_hop(const Request& req, const Hop& hop, std::chrono::milliseconds remaining, Exchange& ex) {
  // The client goes back with its options still pointing at this hop's headers and Exchange; the
  // next lease resets it before use.
  ClientLease lease(req.connections.get());
  if (!lease.client) return CURLE_FAILED_INIT;
  CURL* c = lease.client.get();

  HeaderList headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    // On failure curl returns null and leaves the old list intact. Otherwise next heads the same
    // list, so the old pointer is released first; reset alone would free the list just extended.
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  bool has_content_type = false;
  for (const auto& hd : req.headers) {
    // After a redirect to another scheme, host or port, headers marked as credentials are left
    // out.
    if (hd.credential && !hop.send_credentials) continue;
    if (lower(hd.name) == "content-type") has_content_type = true;
    if (hd.value.empty())
      add_header(hd.name + ";");  // curl's form for a header with an empty value
    else
      add_header(hd.name + ": " + hd.value);
  }
  // curl would add a form Content-Type to every body and wait for a
  // 100-continue on large ones; neither is wanted.
  if (!has_content_type) add_header("Content-Type:");
  add_header("Expect:");

  curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // run follows redirects itself, since it has to decide about credentials, method and body at
  // each one.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which doesn't go with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, to_curl_ms(req.connect_timeout)));
  // What is left of the budget for all hops: of 30 s in total, a first hop of 12 s leaves 18 s for
  // the next.
  if (req.total_timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, to_curl_ms(remaining)));
  if (req.stall_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // curl gives up after this many seconds below 1 byte per second. It takes whole seconds, so
    // the value is rounded up: 1500 ms gives 2.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>((req.stall_timeout.count() + 999) / 1000)));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body_bytes);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);

  switch (hop.method) {
    case Method::Get: curl_easy_setopt(c, CURLOPT_HTTPGET, 1L); break;
    case Method::Head: curl_easy_setopt(c, CURLOPT_NOBODY, 1L); break;
    case Method::Post:
    case Method::Put:
    case Method::Delete:
      // POST and PUT send a body even when it is empty, with length 0; DELETE sends one only when
      // there is something in it.
      if (hop.method != Method::Delete || !hop.body->empty()) {
        // The explicit size lets the body contain zero bytes. curl doesn't copy the data, so it
        // must stay in place until the transfer ends.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body->data());
      }
      // POSTFIELDS makes the request a POST; this puts the real method's name in its place.
      if (hop.method != Method::Post) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_name(hop.method));
      break;
  }
  return curl_easy_perform(c);
}

// Loops until an answer isn't a redirect to follow or something fails. The result carries the link
// that finally answered, not the one asked for.
Result<Response> run(const Request& req, const std::function<Status(const Response&)>* on_head,
                     const std::function<Status(std::string_view)>* on_chunk, bool keep_body) {
  global_init();
  auto first = parse_web_url(req.url);
  if (!first) return fail("builder error");
  // Credentials are compared with this first server, not with the previous hop.
  const std::string first_authority = authority_of(*first);

  const auto start = std::chrono::steady_clock::now();
  Hop hop{first->href(), req.method, &req.body, true};
  std::string empty_body;
  url::Url current = std::move(*first);

  for (int redirects = 0;; ++redirects) {
    std::chrono::milliseconds remaining = req.total_timeout;
    if (req.total_timeout.count() > 0) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      remaining = req.total_timeout - spent;
      if (remaining.count() <= 0) return fail(sending_error(hop.url));
    }
    // New for each hop, so that headers and body of a redirect don't mix into the next answer.
    Exchange ex;
    ex.on_head = on_head;
    ex.on_chunk = on_chunk;
    ex.keep_body = keep_body && hop.method != Method::Head;
    ex.may_redirect = req.follow_redirects;
    ex.max_body = req.max_body;
    CURLcode code = perform_hop(req, hop, remaining, ex);

    if (ex.is_redirect) {
      // Stopping the redirect's body on purpose shows up as a write error.
      if (code != CURLE_OK && code != CURLE_WRITE_ERROR) return fail(sending_error(hop.url));
      // Ten redirects are followed; the eleventh fails.
      if (redirects >= kMaxRedirects) return fail(redirect_error(hop.url));
      // Location may be relative and is read against the link that sent it.
      auto next = parse_web_url(*ex.location, &current);
      if (!next || (req.https_redirects_only && next->scheme() != "https")) return fail(redirect_error(hop.url));
      // A body that is itself a credential fails the request as soon as a redirect leaves the
      // first server, even for a 303, which would have dropped the body.
      if (req.credential_body && authority_of(*next) != first_authority) return fail(redirect_error(hop.url));
      long status = ex.response.status;
      // A POST answered with 302 goes on as a GET without a body; a PUT answered with 302, or
      // anything answered with 307 or 308, keeps its method and body.
      if ((status == 303 && hop.method != Method::Head) || ((status == 301 || status == 302) && hop.method == Method::Post)) {
        hop.method = Method::Get;
        hop.body = &empty_body;
      }
      hop.url = next->href();
      // Once dropped, credentials stay dropped, even back on the first host.
      hop.send_credentials = hop.send_credentials && authority_of(*next) == first_authority;
      current = std::move(*next);
      continue;
    }

    if (code != CURLE_OK) {
      // The status is known but the body broke off. If the request asks for it, the caller gets
      // the status with an empty body and the reason in body_error. Streaming requests get an
      // error instead.
      if (ex.head_done && req.keep_status_on_body_error && !on_head) {
        ex.response.url = hop.url;
        ex.response.body.clear();
        ex.response.body_error =
            ex.own_error ? *ex.own_error : "error reading a body from connection for url (" + hop.url + ")";
        return std::move(ex.response);
      }
      // The reason a callback gave says more than curl's code, so it goes first.
      if (ex.own_error) return fail(*ex.own_error);
      return fail(sending_error(hop.url));
    }
    if (!ex.head_done) return fail(sending_error(hop.url));
    ex.response.url = hop.url;
    return std::move(ex.response);
  }
}

}  // namespace

// lower_name must already be in lower case, since the comparison is exact. Of repeated headers the
// first one counts.
std::optional<std::string> Response::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // An empty text marks an unknown status; status_text depends on that.
    default: return {};
  }
}

// Builds the digits from the right: 404 gives "404 Not Found", 7 gives "007 <unknown status
// code>". Values outside 0 to 999 are clamped for the digits, while the phrase is looked up with
// the status as given.
std::string status_text(long status) {
  char digits[4] = {'0', '0', '0', 0};
  long s = std::clamp(status, 0L, 999L);
  for (int i = 2; i >= 0; --i, s /= 10) digits[i] = static_cast<char>('0' + s % 10);
  auto phrase = reason_phrase(status);
  return std::string(digits) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

// Collects the whole body in the response, up to the request's max_body.
Result<Response> send(const Request& request) { return run(request, nullptr, nullptr, true); }

Result<Response> send_streaming(const Request& request, const std::function<Status(const Response& head)>& on_head,
                                const std::function<Status(std::string_view chunk)>& on_chunk) {
  // The body isn't kept, so the returned response has an empty one and max_body doesn't apply. An
  // error from either callback ends the transfer and becomes the result.
  return run(request, &on_head, &on_chunk, false);
}

}  // namespace tolvane::http
