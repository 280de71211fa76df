/*
 * One acceptor thread takes connections on a loopback port and gives each to its own worker, which
 * reads a request, asks the handler and writes the reply. The mutex guards the handler, the
 * recorded requests, the open descriptors and the connection count. The handler itself runs
 * outside the lock, so it can be called from several workers at once. Stopping goes in a fixed
 * order: set the flag, wake the waiters, end the acceptor, shut the open connections down, then
 * join the workers.
 */
#include "local_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tolvane::test {

namespace {

// send may take only part of the data, so this goes on from where it left off. MSG_NOSIGNAL turns
// a write to a closed peer into an error return; without it SIGPIPE could kill the test process.
bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Reads one request; false when the peer closed or sent garbage.
bool read_request(int fd, HttpRequest& req) {
  std::string buf;
  char chunk[8192];
  std::size_t head_end;
  // Collects bytes until the blank line that ends the head. A chunk can already hold the start of
  // the body, which is kept in rest below. A head still unfinished after more than 1 MiB is
  // refused.
  for (;;) {
    head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (buf.size() > (1u << 20)) return false;
  }
  std::string head = buf.substr(0, head_end);
  std::string rest = buf.substr(head_end + 4);
  auto line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  // The target lies between the first and the last space: "GET /a HTTP/1.1" gives "GET" and "/a".
  // A line with a single space has both positions equal and is refused.
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    // Splits at the first colon, so "Host: localhost:80" keeps its port. A repeated header
    // replaces the earlier one, and a line without a colon is skipped.
    if (colon != std::string::npos) req.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    pos = e + 2;
  }
  std::size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
  while (rest.size() < length) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    rest.append(chunk, static_cast<std::size_t>(n));
  }
  // Bytes beyond the body are dropped with the buffer, so on a connection kept open the client
  // must wait for its answer before it sends the next request.
  req.body = rest.substr(0, length);
  return true;
}

}  // namespace

LocalHttpServer::LocalHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below, so servers
  // running side by side do not collide.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the new thread uses the listening socket at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LocalHttpServer::~LocalHttpServer() { stop(); }

std::string LocalHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}
std::string LocalHttpServer::localhost_url(const std::string& path) const {
  return "http://localhost:" + std::to_string(port_) + path;
}

void LocalHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<HttpRequest> LocalHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LocalHttpServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void LocalHttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void LocalHttpServer::stop() {
  // Only the first call does the work, so the destructor can follow an explicit stop().
  if (stopping_.exchange(true)) return;
  // Taking the lock once orders the flag before any waiter's next check.
  { std::lock_guard lock(mutex_); }
  stop_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor adds to and erases from workers_, so it must have ended before the loop below
  // walks that list.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mutex_);
    // shutdown wakes a worker blocked in recv or send but leaves the descriptor open; the worker
    // closes it itself at the end of serve().
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the lock, since a worker needs the mutex to take its descriptor off the list
  // before it can finish.
  for (auto& w : workers_)
    if (w.thread.joinable()) w.thread.join();
}

bool LocalHttpServer::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void LocalHttpServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit bounds how long the loop can go without looking at the stop flag.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // The flag may have been set while the connection was being accepted; then it is closed and no
    // worker is started.
    if (stopping_) {
      ::close(fd);
      break;
    }
    // The head and the body go in two writes: without this, on a connection
    // kept open the body would wait for the client's delayed ACK of the head.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    open_fds_.push_back(fd);
    ++connections_;
    // Join the workers that have finished, so that long runs (benchmarks)
    // do not pile up threads.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        // Joining under the lock cannot deadlock: done is set after serve() has returned, so the
        // worker no longer needs the mutex.
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, done] {
                          serve(fd);
                          done->store(true);
                        }),
                        done});
  }
}

void LocalHttpServer::serve(int fd) {
  for (bool more = true; more;) {
    HttpRequest req;
    if (!read_request(fd, req)) break;
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      // Copied under the lock and called outside it, so a slow handler does not hold up other
      // connections, and set_handler() takes effect from the next request on.
      handler = handler_;
    }
    HttpReply reply = handler(req);
    more = false;
    if (reply.delay.count() == 0 || wait_for(reply.delay)) {
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                         (reply.reason.empty() ? std::string("Status") : reply.reason) + "\r\n";
      for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
      if (!reply.no_length) {
        std::uint64_t length = reply.announced_length ? *reply.announced_length : reply.body.size() + reply.filler_bytes;
        head += "Content-Length: " + std::to_string(length) + "\r\n";
      }
      // The connection stays open only if the client can tell where the body ends; otherwise
      // closing it marks the end.
      const bool keep = reply.keep_alive && !reply.no_length && !reply.announced_length && !reply.stall_after_head;
      head += keep ? "\r\n" : "Connection: close\r\n\r\n";
      bool ok = send_all(fd, head.data(), head.size());
      if (ok && reply.stall_after_head) {
        // The hour is just a long limit: stop() cuts the wait short, and ok = false then ends the
        // connection.
        wait_for(std::chrono::hours(1));
        ok = false;
      }
      if (ok && req.method != "HEAD") ok = send_all(fd, reply.body.data(), reply.body.size());
      if (ok && reply.filler_bytes > 0) {
        std::string piece(64 * 1024, 'x');
        // Sends the filler from one reused buffer, so a huge body never sits in memory whole:
        // 150,000 bytes go as 65,536, 65,536 and 18,928. The flag is checked before each piece so
        // that stop() need not wait for the rest.
        for (std::uint64_t left = reply.filler_bytes; ok && left > 0 && !stopping_;) {
          std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
          ok = send_all(fd, piece.data(), n);
          left -= n;
        }
      }
      more = ok && keep && !stopping_;
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Taken off the list before the close, because the system may reuse the number at once and
    // stop() would then shut down a stranger's descriptor.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace tolvane::test
