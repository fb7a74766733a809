#include "extenderutil/transport.hpp"

#include "textfmt/textfmt.hpp"

namespace extenderutil {
namespace {

constexpr std::size_t kHeaderBytes = 5;

errors::Error UnexpectedType(wstransport::MessageType type) {
  return textfmt::Errorf("Unexpected websocket message type %v", type);
}

}  // namespace

errors::Result<ControlFrameView> ParseControlFrame(std::span<const std::uint8_t> message) {
  // The length field may be missing (EOF) or cut short (unexpected EOF).
  if (message.size() <= 1) return {{}, errors::Eof()};
  if (message.size() < kHeaderBytes) return {{}, errors::UnexpectedEof()};
  std::uint32_t length = std::uint32_t{message[1]} << 24 | std::uint32_t{message[2]} << 16 |
                         std::uint32_t{message[3]} << 8 | std::uint32_t{message[4]};
  auto rest = message.subspan(kHeaderBytes);
  if (rest.size() < length) return {{}, errors::New("Truncated message")};
  return {{message[0], rest.first(length)}, {}};
}

boost::asio::awaitable<errors::Error> ExtenderTransport::WriteControlMessage(std::uint8_t number,
                                                                            std::span<const std::uint8_t> payload) {
  if (payload.size() > UINT32_MAX) co_return errors::New("Control message payload too long");
  auto length = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> frame;
  frame.reserve(kHeaderBytes + payload.size());
  frame.insert(frame.end(), {number, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                             static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
  frame.insert(frame.end(), payload.begin(), payload.end());
  co_return co_await ws_->WriteMessage(wstransport::MessageType::Binary, frame);
}

boost::asio::awaitable<ControlMessage> ExtenderTransport::ReadControlMessage() {
  auto [type, data, err] = co_await ws_->ReadMessage();
  if (err) co_return ControlMessage{0, {}, err};
  if (type != wstransport::MessageType::Binary) co_return ControlMessage{0, {}, UnexpectedType(type)};
  auto [frame, parseErr] = ParseControlFrame(data);
  if (parseErr) co_return ControlMessage{0, {}, parseErr};
  // The payload moves to the front of the message's own buffer, which is then cut to it.
  std::size_t length = frame.payload.size();
  data.erase(data.begin(), data.begin() + kHeaderBytes);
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
