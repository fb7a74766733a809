#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "errors/error.hpp"
#include "net/async_semaphore.hpp"
#include "wstransport/wstransport.hpp"

// Protocol messages over a WebSocket connection: control frames (extender_protocol/control_frame.hpp)
// and data messages, binary messages that are nothing but the data.
namespace extenderutil {

struct ControlMessage {
  std::uint8_t number = 0;
  std::vector<std::uint8_t> payload;
  errors::Error err;
};

class ExtenderTransport {
 public:
  using clock = wstransport::WsTransport::clock;

  // With LimitControlWrites, the control writes under way at once, each waiting for the
  // connection or on it; more wait for room.
  static constexpr std::size_t kControlWritesAtOnce = 32;

  explicit ExtenderTransport(std::shared_ptr<wstransport::WsTransport> ws) : ws_(std::move(ws)) {}

  // For a connection that many tasks answer on; before any write. (A relay's connection has one
  // writer, and its transport stays small.)
  void LimitControlWrites();

  boost::asio::awaitable<errors::Error> WriteControlMessage(std::uint8_t number, std::span<const std::uint8_t> payload);
  // With LimitControlWrites, returns once fewer than kControlWritesAtOnce control writes are under
  // way and none waits for room: a reader that waits for this before it takes more requests leaves a peer that does not
  // read their answers a full TCP window rather than answers piling up here.
  boost::asio::awaitable<void> WaitForWriteRoom();
  boost::asio::awaitable<ControlMessage> ReadControlMessage();
  boost::asio::awaitable<errors::Error> WriteDataMessage(std::span<const std::uint8_t> data);
  // Masks `data` where it lies; see WsTransport::WriteMessageInPlace for the room it needs.
  boost::asio::awaitable<errors::Error> WriteDataMessageInPlace(std::span<std::uint8_t> data) {
    return ws_->WriteMessageInPlace(wstransport::MessageType::Binary, data);
  }
  boost::asio::awaitable<errors::Result<std::vector<std::uint8_t>>> ReadDataMessage();

  boost::asio::awaitable<errors::Error> Close() { return ws_->Close(); }
  void SetReadDeadline(clock::time_point t) { ws_->SetReadDeadline(t); }
  void SetWriteDeadline(clock::time_point t) { ws_->SetWriteDeadline(t); }
  void SetDeadline(clock::time_point t) { ws_->SetDeadline(t); }
  const std::string& RemoteAddr() const { return ws_->RemoteAddr(); }
  const std::string& LocalAddr() const { return ws_->LocalAddr(); }
  wstransport::WsTransport& Ws() { return *ws_; }

 private:
  boost::asio::awaitable<errors::Error> WriteControlFrame(std::uint8_t number, std::span<const std::uint8_t> payload);

  std::shared_ptr<wstransport::WsTransport> ws_;
  std::unique_ptr<net::AsyncSemaphore> controlWrites_;
};

}  // namespace extenderutil
