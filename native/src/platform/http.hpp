#pragma once
// The HTTP client every network part of the program uses (libcurl
// underneath). Errors read as the program shows them to the user:
//   "error sending request for url (<url>)"  the server cannot be reached,
//                                             the exchange breaks off or
//                                             takes longer than allowed
//   "error following redirect for url (<url>)"
//   "builder error"                           no valid URL can be formed
// A status from the server is never an error here: callers decide.
//
// Every request has a connect time-out and an overall time-out (a hung
// server never holds a command for ever), follows at most 10 redirects,
// and never carries a header marked as a credential to another host than
// the one it was first sent to, nor a body marked as one (a redirect that
// leaves the first host is then not followed). Bodies read whole are capped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace tolvane::http {

enum class Method { Get, Head, Post, Put, Delete };

// Connections kept open between requests (keep-alive). Requests that share
// one of these go over a connection that an earlier request left open to
// the same host, skipping the DNS query and the TLS handshake. Safe to share
// between threads: each request borrows a client of its own for its time,
// and as many are kept as have been in use at once. A request without one
// opens and closes its own connection.
class Connections {
 public:
  Connections();
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  struct Idle;  // the clients not in use

 private:
  friend struct ClientLease;
  std::unique_ptr<Idle> idle_;
};

struct Header {
  std::string name;
  std::string value;
  // Authorization, DPoP and the like: dropped when a redirect leaves the
  // request's first host (scheme, host and port).
  bool credential = false;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent as it is; no Content-Type unless a header says so
  // The body holds a secret (a password, a grant): a 307 or 308 would send
  // it on unchanged, so no redirect that leaves the first host (scheme, host
  // and port) is followed ("error following redirect"), whatever its status.
  bool credential_body = false;

  std::chrono::milliseconds connect_timeout{10'000};
  // The whole exchange, body included. Streamed downloads use a low-speed
  // limit instead (see `stall_timeout`) and may set this to zero (none).
  std::chrono::milliseconds total_timeout{60'000};
  // A transfer that moves no byte for this long is cut (0: no such limit).
  std::chrono::milliseconds stall_timeout{0};
  bool follow_redirects = true;
  // Redirects may only lead to https links (model and other downloads).
  bool https_redirects_only = false;
  // Bodies read whole: more than this many bytes is an error
  // ("response body is larger than <n> bytes").
  std::size_t max_body = 16u << 20;
  // When the body breaks off (or is over max_body) after the status and
  // headers arrived, answer them with `body_error` set and an empty body
  // instead of failing: for callers whose message depends on the status.
  bool keep_status_on_body_error = false;
  // None: a connection of the request's own.
  std::shared_ptr<Connections> connections;
};

struct Response {
  long status = 0;
  std::string url;  // of the final answer, after redirects
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::optional<std::uint64_t> content_length;                // as announced
  std::string body;  // empty for HEAD and for streamed requests
  // Only with `keep_status_on_body_error`: why the body could not be read.
  std::optional<std::string> body_error;

  // The first header of that name (lower case), if any.
  std::optional<std::string> header(std::string_view lower_name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

// The status as the program writes it: "404 Not Found", "599 <unknown status code>".
std::string status_text(long status);
// The standard reason phrase, or empty when there is none.
std::string_view reason_phrase(long status);

// Sends the request and reads the whole body (up to max_body).
Result<Response> send(const Request& request);

// Sends the request and hands the body to `on_chunk` piece by piece as it
// arrives (nothing is kept in the response). `on_chunk` returning an error
// stops the transfer with that error's text. `on_head` runs once the final
// answer's status and headers are known, before the first chunk; an error
// from it stops the transfer too.
Result<Response> send_streaming(const Request& request,
                                const std::function<Status(const Response& head)>& on_head,
                                const std::function<Status(std::string_view chunk)>& on_chunk);

}  // namespace tolvane::http
