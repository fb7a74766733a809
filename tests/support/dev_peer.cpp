#include "support/dev_peer.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <strings.h>

namespace devserver {

namespace websocket = boost::beast::websocket;

std::string Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return "";
}

std::vector<std::uint8_t> ControlFrame(std::uint8_t number, std::span<const std::uint8_t> payload) {
  auto n = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> frame(5 + payload.size());
  frame[0] = number;
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::copy(payload.begin(), payload.end(), frame.begin() + 5);
  return frame;
}

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

Peer::Peer(ServerStream ws) : ws_(std::move(ws)) {
  ws_.auto_fragment(false);
  ws_.read_message_max(64 << 20);
  ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
  });
}

asio::awaitable<error_code> Peer::WriteControl(std::uint8_t number, std::span<const std::uint8_t> payload) {
  co_return co_await WriteBinary(ControlFrame(number, payload));
}

asio::awaitable<error_code> Peer::WriteBinary(std::span<const std::uint8_t> data) {
  ws_.binary(true);
  auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<error_code> Peer::WriteText(std::string_view text) {
  ws_.text(true);
  auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<Received> Peer::Read() {
  Received r;
  auto buffer = asio::dynamic_buffer(r.data);
  auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  r.ec = ec;
  r.binary = ws_.got_binary();
  co_return r;
}

asio::awaitable<error_code> Peer::Ping(std::string_view data) {
  auto [ec] = co_await ws_.async_ping(websocket::ping_data(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<error_code> Peer::Close(std::uint16_t code) {
  auto [ec] = co_await ws_.async_close(websocket::close_reason(code), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<void> Peer::Sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(ws_.get_executor(), d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

int Peer::ClientCloseCode() const { return ws_.reason().code; }

}  // namespace devserver
