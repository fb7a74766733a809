#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The server's end of one development-server connection, driven by a test script.
namespace devserver {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using ServerStream = boost::beast::websocket::stream<asio::ssl::stream<boost::beast::tcp_stream>>;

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

// A control frame as the server writes it: number, 4-byte big-endian length, payload.
std::vector<std::uint8_t> ControlFrame(std::uint8_t number, std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> Bytes(std::string_view text);

class Peer {
 public:
  explicit Peer(ServerStream ws);

  const Request& request() const { return request_; }
  void SetRequest(Request request) { request_ = std::move(request); }
  ServerStream& Ws() { return ws_; }

  asio::awaitable<error_code> WriteControl(std::uint8_t number, std::span<const std::uint8_t> payload);
  asio::awaitable<error_code> WriteBinary(std::span<const std::uint8_t> data);
  asio::awaitable<error_code> WriteText(std::string_view text);
  // One message; pings are answered while it waits. Not reading keeps the server silent.
  asio::awaitable<Received> Read();
  asio::awaitable<error_code> Ping(std::string_view data);
  // Sends a close frame with `code` and waits for the client's.
  asio::awaitable<error_code> Close(std::uint16_t code);
  asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d);

  // The code of the client's close frame, once one has been read; 0 before.
  int ClientCloseCode() const;
  // Payloads of the pongs seen while reading.
  const std::vector<std::string>& Pongs() const { return pongs_; }

 private:
  ServerStream ws_;
  Request request_;
  std::vector<std::string> pongs_;
};

}  // namespace devserver
