#pragma once
// A WebSocket client that only listens: it opens a ws:// or wss:// URL (TLS
// with the system's roots, SNI and host-name verification), then hands out
// the frames that arrive, control frames included, each read bounded by a
// time-out. It never sends data of its own; answering pings and the close
// handshake are left to the protocol layer underneath.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tolvane::websocket {

struct Frame {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string payload;  // a message's data, or a control frame's payload
};

struct ConnectOptions {
  // Name resolution, TCP connect, TLS and the upgrade together.
  std::chrono::milliseconds timeout{30'000};
  // Roots trusted besides the system's (a file of PEM certificates).
  std::optional<std::string> extra_ca_file;
  // A larger message ends the connection with an error.
  std::size_t max_message = 8u << 20;
};

enum class ReadStatus {
  Frame,    // `frame` holds it
  Timeout,  // nothing arrived in time; the connection is still usable
  Ended,    // the peer closed the connection or the stream ended
  Error,    // `error` says what went wrong
};

struct ReadResult {
  ReadStatus status = ReadStatus::Error;
  Frame frame;
  std::string error;
};

class Connection {
 public:
  // Opens the connection; done when the server's answer to the upgrade has
  // arrived. Errors are the client's texts ("invalid URL ...", the resolver's,
  // the TLS layer's, "bad handshake: 403 Forbidden", ...).
  static Result<Connection> open(std::string_view url, const ConnectOptions& options = {});

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  // Drops the connection without a closing handshake.
  ~Connection();

  // The next frame, waiting at most `timeout`.
  ReadResult read(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::websocket
