#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extender_protocol/control_frame.hpp"

// The server's end of one development-server connection, driven by a test script. The TLS and
// WebSocket machinery stays in the server's own sources, so that tests compile without it.
namespace devserver {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// The upgrade request of a connection.
struct Request {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header, matched without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
};

struct Received {
  bool binary = false;
  std::vector<std::uint8_t> data;
  error_code ec;
};

using extender_protocol::ControlFrame;
std::vector<std::uint8_t> Bytes(std::string_view text);

class Peer {
 public:
  // The connection's TLS WebSocket stream; Upgrade (dev_upgrade.hpp) makes peers.
  struct Stream;
  Peer(std::unique_ptr<Stream> stream, Request request);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const Request& request() const { return request_; }
  // The server thread's executor, which every operation of the connection runs on.
  asio::any_io_executor Executor();

  asio::awaitable<error_code> WriteControl(std::uint8_t number, std::span<const std::uint8_t> payload);
  asio::awaitable<error_code> WriteBinary(std::span<const std::uint8_t> data);
  // One frame of a binary message that continues until a frame with `last` set.
  asio::awaitable<error_code> WriteBinaryFragment(std::span<const std::uint8_t> data, bool last);
  asio::awaitable<error_code> WriteText(std::string_view text);
  // One message; pings are answered while it waits. Not reading keeps the server silent.
  asio::awaitable<Received> Read();
  asio::awaitable<error_code> Ping(std::string_view data);
  // Sends a close frame with `code` and waits for the client's.
  asio::awaitable<error_code> Close(std::uint16_t code);
  asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d);
  // Closes the TCP socket at once, without a closing handshake; call it on the server thread.
  void Drop();

  // The code of the client's close frame, once one has been read; 0 before.
  int ClientCloseCode() const;
  // Payloads of the pongs seen while reading.
  const std::vector<std::string>& Pongs() const { return pongs_; }
  // Called on the server thread with each pong's payload as it is read.
  void OnPong(std::function<void(std::string_view)> seen) { onPong_ = std::move(seen); }
  // True when the client resumed an earlier TLS session.
  bool TlsResumed();

 private:
  std::unique_ptr<Stream> stream_;
  Request request_;
  std::vector<std::string> pongs_;
  std::function<void(std::string_view)> onPong_;
};

}  // namespace devserver
