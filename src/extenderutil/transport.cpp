/*
 * Frames protocol messages over a WebSocket: control messages carry a number and payload, data
 * messages are bare binary messages. Control writes may pass through a semaphore of
 * kControlWritesAtOnce permits on the shared io executor, made by LimitControlWrites; without it
 * they go straight to the socket. Reads refuse non-binary messages, and control reads parse the
 * frame and return its payload in the received buffer.
 */
#include "extenderutil/transport.hpp"

#include "extender_protocol/control_frame.hpp"
#include "net/runtime.hpp"
#include "textfmt/textfmt.hpp"

namespace extenderutil {
namespace {

errors::Error UnexpectedType(wstransport::MessageType type) {
  return textfmt::Errorf("Unexpected websocket message type %v", type);
}

}  // namespace

void ExtenderTransport::LimitControlWrites() {
  controlWrites_ = std::make_unique<net::AsyncSemaphore>(net::Io().get_executor(), kControlWritesAtOnce);
}

boost::asio::awaitable<errors::Error> ExtenderTransport::WriteControlMessage(std::uint8_t number,
                                                                            std::span<const std::uint8_t> payload) {
  // Payloads longer than UINT32_MAX bytes are refused before any permit is taken.
  if (payload.size() > UINT32_MAX) co_return errors::New("Control message payload too long");
  if (!controlWrites_) co_return co_await WriteControlFrame(number, payload);
  co_await controlWrites_->Acquire();
  // Held gives the permit back when the coroutine leaves, on a failed write as well as a good one.
  net::AsyncSemaphore::Held held(*controlWrites_);
  co_return co_await WriteControlFrame(number, payload);
}

boost::asio::awaitable<errors::Error> ExtenderTransport::WriteControlFrame(std::uint8_t number,
                                                                          std::span<const std::uint8_t> payload) {
  auto frame = extender_protocol::ControlFrame(number, payload);
  co_return co_await ws_->WriteMessage(wstransport::MessageType::Binary, frame);
}

boost::asio::awaitable<void> ExtenderTransport::WaitForWriteRoom() {
  if (!controlWrites_) co_return;
  // Taking a permit and giving it straight back waits until one is free, without keeping it.
  co_await controlWrites_->Acquire();
  controlWrites_->Release();
}

boost::asio::awaitable<ControlMessage> ExtenderTransport::ReadControlMessage() {
  auto [type, data, err] = co_await ws_->ReadMessage();
  if (err) co_return ControlMessage{0, {}, err};
  if (type != wstransport::MessageType::Binary) co_return ControlMessage{0, {}, UnexpectedType(type)};
  auto [frame, parseErr] = extender_protocol::ParseControlFrame(data);
  if (parseErr) co_return ControlMessage{0, {}, parseErr};
  // The payload moves to the front of the message's own buffer, which is then cut to it.
  std::size_t length = frame.payload.size();
  // After the header bytes go, the payload starts the buffer; resize(length) then drops whatever
  // followed it, so the returned vector holds exactly the payload.
  data.erase(data.begin(), data.begin() + extender_protocol::kControlHeaderBytes);
  data.resize(length);
  co_return ControlMessage{frame.number, std::move(data), {}};
}

boost::asio::awaitable<errors::Error> ExtenderTransport::WriteDataMessage(std::span<const std::uint8_t> data) {
  co_return co_await ws_->WriteMessage(wstransport::MessageType::Binary, data);
}

boost::asio::awaitable<errors::Result<std::vector<std::uint8_t>>> ExtenderTransport::ReadDataMessage() {
  auto [type, data, err] = co_await ws_->ReadMessage();
  if (err) co_return errors::Result<std::vector<std::uint8_t>>{{}, err};
  if (type != wstransport::MessageType::Binary) co_return errors::Result<std::vector<std::uint8_t>>{{}, UnexpectedType(type)};
  co_return errors::Result<std::vector<std::uint8_t>>{std::move(data), {}};
}

}  // namespace extenderutil
