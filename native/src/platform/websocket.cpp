/*
 * Turns a ws or wss URL into a live connection and hands out its frames one read at a time. The
 * URL is first split into connection details, then resolving, TCP connect, the TLS handshake for
 * wss and the WebSocket upgrade run in that order under a single deadline. Asynchronous operations
 * only advance while the caller is inside one of these functions, because the I/O context has no
 * thread of its own. Reading shares a queue of control frames with a callback, and one pending
 * message read can span several calls.
 */
#include "platform/websocket.hpp"

#include <deque>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/url.hpp"

namespace tolvane::websocket {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace ws = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Lets the header stay free of Boost types: the plain and the TLS stream are separate template
// instances behind this one virtual read.
struct Connection::Impl {
  virtual ~Impl() = default;
  virtual ReadResult read(std::chrono::milliseconds timeout) = 0;
};

namespace {

struct Target {
  bool tls = false;
  std::string host;         // for resolving, SNI and verification (no brackets)
  std::string port;
  std::string host_header;  // host, and ":port" when not the default
  std::string path;         // path and query
};

Result<Target> read_target(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return fail(parsed.error());
  Target t;
  if (parsed->scheme() == "wss") {
    t.tls = true;
  } else if (parsed->scheme() != "ws") {
    return fail("URL scheme is not ws or wss: " + parsed->scheme());
  }
  t.host = parsed->hostname();
  if (t.host.empty()) return fail("URL has no host");
  // The resolver and the address check take an IPv6 address bare, while host_header keeps its
  // brackets.
  if (t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = std::to_string(parsed->port_number().value_or(t.tls ? 443 : 80));
  t.host_header = parsed->host();
  t.path = parsed->pathname() + parsed->search();
  if (t.path.empty()) t.path = "/";
  return t;
}

bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  (void)net::ip::make_address(host, ec);
  return !ec;
}

Frame::Kind control_kind(ws::frame_type kind) {
  switch (kind) {
    case ws::frame_type::ping:
      return Frame::Kind::Ping;
    case ws::frame_type::pong:
      return Frame::Kind::Pong;
    default:
      return Frame::Kind::Close;
  }
}

// One connection over a plain or a TLS stream, driven by its own I/O
// context on the caller's thread: every wait is a bounded run of it.
template <bool kTls>
class StreamImpl final : public Connection::Impl {
  using Next = std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  StreamImpl() requires(!kTls) : ws_(ioc_) {}
  // The context is moved into ctx_ before ws_ is built from it, which holds only because ctx_ is
  // declared first.
  explicit StreamImpl(ssl::context ctx) requires(kTls) : ctx_(std::move(ctx)), ws_(ioc_, *ctx_) {}

  ~StreamImpl() override { drop(); }

  Status connect(const Target& t, const ConnectOptions& options) {
    // One deadline covers every step, so 10 s spent resolving leaves 20 s of a 30 s timeout for
    // the rest.
    const auto deadline = Clock::now() + options.timeout;
    beast::error_code ec;
    bool done = false;

    tcp::resolver resolver(ioc_);
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(t.host, t.port, [&](beast::error_code e, tcp::resolver::results_type r) {
      ec = e;
      endpoints = std::move(r);
      done = true;
    });
    if (!wait(done, deadline, [&] { resolver.cancel(); })) return fail("timed out resolving " + t.host);
    if (ec) return fail(ec.message());

    auto& socket = beast::get_lowest_layer(ws_);
    done = false;
    socket.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    if (!wait(done, deadline, [&] { drop(); })) return fail("timed out connecting to " + t.host_header);
    if (ec) return fail(ec.message());

    if constexpr (kTls) {
      auto& tls = ws_.next_layer();
      // SNI carries host names only, so it is left out when the URL gives an IP address.
      if (!is_ip_address(t.host) && SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str()) != 1) {
        return fail("could not set the TLS server name");
      }
      // Both settings must be in place before the handshake: the first demands a valid certificate
      // chain, the second that the certificate matches the host.
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(t.host));
      done = false;
      tls.async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
        ec = e;
        done = true;
      });
      if (!wait(done, deadline, [&] { drop(); })) return fail("timed out in the TLS handshake");
      if (ec) return fail(ec.message());
    }

    // The cast drops fractions, so the added second keeps this timer behind the deadline above:
    // 1500 ms becomes 1 s, then 2 s. No idle limit and no keep-alive pings, so a quiet connection
    // stays open.
    ws_.set_option(ws::stream_base::timeout{std::chrono::duration_cast<std::chrono::seconds>(options.timeout) +
                                                std::chrono::seconds(1),
                                            ws::stream_base::none(), false});
    ws_.read_message_max(options.max_message);
    // Beast calls this while a read is in progress, and a control frame does not complete that
    // read. The payload is copied because the view is valid only during the call.
    ws_.control_callback([this](ws::frame_type kind, beast::string_view payload) {
      control_.push_back(Frame{control_kind(kind), std::string(payload)});
    });
    ws::response_type response;
    done = false;
    ws_.async_handshake(response, t.host_header, t.path, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!wait(done, deadline, [&] { drop(); })) return fail("timed out in the WebSocket handshake");
    // Tested before the general error because here the response holds the server's status, which
    // says more than the error text.
    if (ec == ws::error::upgrade_declined) {
      return fail("bad handshake: " + std::to_string(response.result_int()) + " " + std::string(response.reason()));
    }
    if (ec) return fail(ec.message());
    return {};
  }

  ReadResult read(std::chrono::milliseconds timeout) override {
    // Queued control frames go first, even after the end, so a Close frame is delivered before
    // Ended is reported.
    if (auto frame = take_control()) return *frame;
    if (ended_) return ReadResult{ReadStatus::Ended, {}, {}};
    // At most one async_read may be outstanding. A read that timed out stays pending, and the next
    // call resumes waiting for it instead of starting another.
    if (!reading_) {
      reading_ = true;
      read_done_ = false;
      ws_.async_read(buffer_, [this](beast::error_code e, std::size_t) {
        read_ec_ = e;
        read_done_ = true;
      });
    }
    const auto deadline = Clock::now() + timeout;
    while (!read_done_ && control_.empty()) {
      // A context that ran out of work stays stopped and would return at once without running
      // handlers.
      if (ioc_.stopped()) ioc_.restart();
      // Zero means either that time ran out or that no work is left. The clock tells them apart,
      // and only the second ends the connection.
      if (ioc_.run_one_until(deadline) == 0 && !read_done_ && control_.empty()) {
        if (Clock::now() >= deadline) return ReadResult{ReadStatus::Timeout, {}, {}};
        ended_ = true;
        return ReadResult{ReadStatus::Error, {}, "the connection has no pending read"};
      }
    }
    // If a message finished in the same run, reading_ stays true and the message waits in buffer_
    // for the next call.
    if (auto frame = take_control()) return *frame;

    reading_ = false;
    if (read_ec_) {
      ended_ = true;
      // A TLS peer that drops the connection without a closing alert gives stream_truncated, which
      // counts as an ordinary end.
      if (read_ec_ == ws::error::closed || read_ec_ == net::error::eof || read_ec_ == ssl::error::stream_truncated) {
        return ReadResult{ReadStatus::Ended, {}, {}};
      }
      return ReadResult{ReadStatus::Error, {}, read_ec_.message()};
    }
    Frame frame{ws_.got_text() ? Frame::Kind::Text : Frame::Kind::Binary, beast::buffers_to_string(buffer_.data())};
    // Without this the next message would be appended to the bytes of this one.
    buffer_.consume(buffer_.size());
    return ReadResult{ReadStatus::Frame, std::move(frame), {}};
  }

 private:
  std::optional<ReadResult> take_control() {
    if (control_.empty()) return std::nullopt;
    ReadResult r{ReadStatus::Frame, std::move(control_.front()), {}};
    control_.pop_front();
    return r;
  }

  // Runs the context until `done`; at the deadline, calls `abandon` and
  // lets the cancelled operation finish (its handler refers to the caller's
  // locals), then answers false.
  template <class Abandon>
  bool wait(const bool& done, Clock::time_point deadline, Abandon&& abandon) {
    while (!done) {
      if (ioc_.stopped()) ioc_.restart();
      if (ioc_.run_one_until(deadline) == 0 && !done && Clock::now() >= deadline) {
        abandon();
        ioc_.restart();
        // Runs without a deadline, since the abandoned operation should complete soon. Even if it
        // succeeds here, the answer remains false.
        while (!done && ioc_.run_one() > 0) {
        }
        return false;
      }
    }
    return true;
  }

  // May run on a socket that is unconnected or already closed, as after a timeout and again in the
  // destructor, hence the ignored errors. Closing also cancels pending operations.
  void drop() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Declaration order matters: ws_ uses ioc_ and ctx_, so it must be built after them and
  // destroyed before them.
  net::io_context ioc_{1};
  std::optional<ssl::context> ctx_;
  ws::stream<Next> ws_;
  beast::flat_buffer buffer_;
  std::deque<Frame> control_;
  // True from starting a read until its result is consumed; read_done_ turns true earlier, when
  // the handler runs.
  bool reading_ = false;
  bool read_done_ = false;
  bool ended_ = false;
  beast::error_code read_ec_;
};

// The extra file adds to the system's roots and does not replace them. Versions below TLS 1.2 are
// turned off.
Result<ssl::context> tls_context(const ConnectOptions& options) {
  ssl::context ctx(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                      ssl::context::no_tlsv1_1,
                  ec);
  ctx.set_default_verify_paths(ec);
  if (ec) return fail("could not load the system's certificates: " + ec.message());
  if (options.extra_ca_file) {
    ctx.load_verify_file(*options.extra_ca_file, ec);
    if (ec) return fail("could not load " + *options.extra_ca_file + ": " + ec.message());
  }
  return ctx;
}

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because destroying the unique_ptr needs the complete Impl.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

// A failed connect destroys impl on return, which closes its socket. Exceptions become error
// results as well.
Result<Connection> Connection::open(std::string_view url, const ConnectOptions& options) {
  auto target = read_target(url);
  if (!target) return fail(target.error());
  try {
    if (target->tls) {
      auto ctx = tls_context(options);
      if (!ctx) return fail(ctx.error());
      auto impl = std::make_unique<StreamImpl<true>>(std::move(*ctx));
      if (auto opened = impl->connect(*target, options); !opened) return fail(opened.error());
      return Connection(std::move(impl));
    }
    auto impl = std::make_unique<StreamImpl<false>>();
    if (auto opened = impl->connect(*target, options); !opened) return fail(opened.error());
    return Connection(std::move(impl));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Must not be called on a moved-from connection, whose impl_ is null.
ReadResult Connection::read(std::chrono::milliseconds timeout) {
  try {
    return impl_->read(timeout);
  } catch (const std::exception& e) {
    return ReadResult{ReadStatus::Error, {}, e.what()};
  }
}

}  // namespace tolvane::websocket
