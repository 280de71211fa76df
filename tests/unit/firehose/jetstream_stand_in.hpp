#pragma once
// A Jetstream stand-in on 127.0.0.1 for the listener's tests (ws://, or
// wss:// with a certificate made at test time). It records every request
// target, then behaves as told for that connection: replays its scripted
// frames from the requested cursor (and any frame added later) and stays
// open, or, when told to serve live, sends a connection without a cursor
// only the frames added after it came; or refuses the upgrade, goes silent, drops the connection at once,
// or only sends pings. It counts the frames it managed to write, so a test
// can see frames left unsent while the client has stopped reading.

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/url.hpp"

namespace tolvane::test {

class JetstreamStandIn {
 public:
  struct Frame {
    enum class Kind { Text, Binary, Ping };
    Kind kind = Kind::Text;
    std::string payload;
    std::optional<std::int64_t> time_us;  // frames before the cursor are not replayed
  };
  enum class Mode { Replay, Refuse, Silent, Drop, PingsOnly };

  struct Tls {
    std::string cert_file, key_file;
  };

  explicit JetstreamStandIn(std::optional<Tls> tls = std::nullopt) : acceptor_(ioc_) {
    namespace net = boost::asio;
    if (tls) {
      ctx_.emplace(net::ssl::context::tls_server);
      ctx_->use_certificate_chain_file(tls->cert_file);
      ctx_->use_private_key_file(tls->key_file, net::ssl::context::pem);
    }
    net::ip::tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    acceptor_fd_ = acceptor_.native_handle();
    acceptor_thread_ = std::thread([this] { accept_loop(); });
  }

  ~JetstreamStandIn() { stop(); }

  std::string url(const std::string& path = "/subscribe?wantedCollections=app.bsky.feed.post") const {
    return std::string(ctx_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Frames for every connection, in order; later frames reach open
  // connections too.
  void add_frame(Frame f) {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(f));
    cv_.notify_all();
  }
  void add_post(std::int64_t time_us, const std::string& json) { add_frame({Frame::Kind::Text, json, time_us}); }

  // The behaviour of the next connections, one entry each; when none is
  // left, `default_mode`.
  void queue_modes(std::vector<Mode> modes) {
    std::lock_guard lock(mutex_);
    modes_.insert(modes_.end(), modes.begin(), modes.end());
  }
  void set_default_mode(Mode m) {
    std::lock_guard lock(mutex_);
    default_mode_ = m;
  }
  // As the real feed does: without a cursor, only what comes from now on.
  void serve_live_without_cursor() {
    std::lock_guard lock(mutex_);
    live_without_cursor_ = true;
  }

  // Closes every open connection (the client sees the stream end).
  void hang_up() {
    std::lock_guard lock(mutex_);
    ++generation_;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    cv_.notify_all();
  }

  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return targets_.size();
  }
  std::int64_t frames_sent() const { return sent_.load(); }
  std::int64_t pings_sent() const { return pings_.load(); }
  // TCP connections taken, whether or not a request followed (a failed TLS
  // handshake has none).
  std::int64_t accepted() const { return accepted_.load(); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      cv_.notify_all();
    }
    // Unblocks the accepting thread; the acceptor itself is closed only
    // once that thread is gone.
    ::shutdown(acceptor_fd_, SHUT_RDWR);
    if (acceptor_thread_.joinable()) acceptor_thread_.join();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& t : workers_) t.join();
  }

 private:
  using tcp = boost::asio::ip::tcp;

  void accept_loop() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (ec) continue;
      ++accepted_;
      open_fds_.push_back(socket.native_handle());
      workers_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    const int fd = socket.native_handle();
    try {
      if (ctx_) {
        boost::asio::ssl::stream<tcp::socket> tls(std::move(socket), *ctx_);
        tls.handshake(boost::asio::ssl::stream_base::server);
        session(tls);
      } else {
        session(socket);
      }
    } catch (const std::exception&) {
      // The client went away or the stand-in is stopping.
    }
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
  }

  template <class Stream>
  void session(Stream& stream) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request);
    Mode mode;
    std::optional<std::int64_t> cursor;
    if (auto parsed = url::parse("ws://h" + std::string(request.target()))) {
      for (const auto& [name, value] : parsed->query_pairs()) {
        if (name == "cursor") cursor = std::stoll(value);
      }
    }
    std::uint64_t generation;
    std::size_t next = 0;
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(std::string(request.target()));
      mode = modes_.empty() ? default_mode_ : modes_.front();
      if (!modes_.empty()) modes_.pop_front();
      generation = generation_;
      if (live_without_cursor_ && !cursor) next = frames_.size();
    }
    if (mode == Mode::Refuse) {
      http::response<http::string_body> refusal{http::status::forbidden, request.version()};
      refusal.body() = "no";
      refusal.prepare_payload();
      http::write(stream, refusal);
      return;
    }
    beast::websocket::stream<Stream&> ws(stream);
    ws.accept(request);
    if (mode == Mode::Drop) return;  // the socket closes without a closing handshake

    while (true) {
      std::unique_lock lock(mutex_);
      if (mode == Mode::PingsOnly) {
        if (cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return stopping_ || generation_ != generation; })) {
          return;
        }
        lock.unlock();
        ws.ping({});
        ++pings_;
        continue;
      }
      cv_.wait(lock, [&] {
        return stopping_ || generation_ != generation || (mode == Mode::Replay && next < frames_.size());
      });
      if (stopping_ || generation_ != generation) return;
      Frame f = frames_[next++];
      lock.unlock();
      if (f.time_us && cursor && *f.time_us < *cursor) continue;
      if (f.kind == Frame::Kind::Ping) {
        ws.ping(beast::websocket::ping_data(f.payload.substr(0, 125).c_str()));
      } else {
        ws.text(f.kind == Frame::Kind::Text);
        ws.write(boost::asio::buffer(f.payload));
      }
      ++sent_;
    }
  }

  boost::asio::io_context ioc_;
  std::optional<boost::asio::ssl::context> ctx_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  int acceptor_fd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
  std::deque<Mode> modes_;
  Mode default_mode_ = Mode::Replay;
  bool live_without_cursor_ = false;
  std::uint64_t generation_ = 0;
  std::vector<std::string> targets_;
  std::vector<int> open_fds_;
  std::atomic<std::int64_t> sent_{0};
  std::atomic<std::int64_t> pings_{0};
  std::atomic<std::int64_t> accepted_{0};
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::thread acceptor_thread_;
};

}  // namespace tolvane::test
