#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: one thread per
// connection, one request per connection unless the answer keeps it open.
// The handler decides each answer, including the awkward ones (a reply that
// never comes, a body without a length, a body cut short, a huge body).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolvane::test {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
  // The path without the query.
  std::string path() const { return target.substr(0, target.find('?')); }
};

struct HttpReply {
  int status = 200;
  std::string reason;  // empty: a generic one
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Before anything is sent, wait this long (or until the server stops).
  std::chrono::milliseconds delay{0};
  // No Content-Length: the body ends when the connection closes.
  bool no_length = false;
  // Announce this length but send only `body` and close.
  std::optional<std::uint64_t> announced_length;
  // After the body, send this many more filler bytes (counted in the
  // announced length unless no_length) in 64 KiB pieces.
  std::uint64_t filler_bytes = 0;
  // After the head, send nothing more until the server stops.
  bool stall_after_head = false;
  // Leave the connection open for the client's next request (only for an
  // answer whose length is told and sent whole).
  bool keep_alive = false;

  static HttpReply json(int status, std::string body) {
    HttpReply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
  }
  static HttpReply redirect(int status, std::string location) {
    HttpReply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    r.body = "moved";
    return r;
  }
};

class LocalHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  explicit LocalHttpServer(Handler handler);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // http://127.0.0.1:<port> and http://localhost:<port>: two hosts, one server.
  std::string url(const std::string& path = "") const;
  std::string localhost_url(const std::string& path = "") const;

  void set_handler(Handler handler);
  // Every request received so far, in order.
  std::vector<HttpRequest> requests() const;
  void clear_requests();
  // Connections accepted so far.
  std::size_t connections() const;
  void stop();

 private:
  void accept_loop();
  void serve(int fd);
  // Waits up to `d`; false when the server is stopping.
  bool wait_for(std::chrono::milliseconds d);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
  std::vector<int> open_fds_;
  std::size_t connections_ = 0;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
  std::thread acceptor_;
};

}  // namespace tolvane::test
