/*
 * Upgrade serves one accepted TCP connection: TLS server handshake, then an HTTP upgrade request
 * read whole, then a WebSocket accept. The request is given to onRequest before the accept, and
 * the cookies it returns go into the handshake response. Peer then owns the stream, and its
 * coroutines wrap single WebSocket operations, each returning the error code instead of throwing.
 * A control callback set in the constructor records every pong that arrives while a Read is under
 * way.
 */
#include "support/dev_peer.hpp"

#include <strings.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "support/dev_upgrade.hpp"

namespace devserver {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Holds the concrete TLS WebSocket stream type, which the header only forward-declares.
struct Peer::Stream {
  Stream(tcp::socket socket, asio::ssl::context& tls) : ws(beast::tcp_stream(std::move(socket)), tls) {}
  websocket::stream<asio::ssl::stream<beast::tcp_stream>> ws;
};

// Linear search comparing names of equal length without regard to case; the first match wins, so
// repeated headers yield their first value.
std::string Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return "";
}

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

asio::awaitable<std::shared_ptr<Peer>> Upgrade(tcp::socket socket, asio::ssl::context& tls, OnRequest onRequest) {
  // Turning off Nagle's algorithm lets small frames leave at once instead of waiting to be
  // coalesced.
  socket.set_option(tcp::no_delay(true));
  auto stream = std::make_unique<Peer::Stream>(std::move(socket), tls);
  auto& ws = stream->ws;
  auto [tlsErr] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                           asio::as_tuple(asio::use_awaitable));
  if (tlsErr) co_return nullptr;
  beast::flat_buffer buffer;
  http::request<http::empty_body> upgrade;
  // The request is read here rather than by async_accept so that onRequest can see it first;
  // async_accept below is given this already-read request.
  auto [readErr, n] = co_await http::async_read(ws.next_layer(), buffer, upgrade, asio::as_tuple(asio::use_awaitable));
  if (readErr) co_return nullptr;

  Request request{std::string(upgrade.target()), {}};
  for (const auto& field : upgrade) request.headers.emplace_back(field.name_string(), field.value());
  std::vector<std::string> cookies = onRequest(request);
  // The decorator copies the cookie list and adds one Set-Cookie field per value to the 101
  // response.
  ws.set_option(websocket::stream_base::decorator([cookies](websocket::response_type& response) {
    for (const auto& c : cookies) response.insert(http::field::set_cookie, c);
  }));
  auto [acceptErr] = co_await ws.async_accept(upgrade, asio::as_tuple(asio::use_awaitable));
  if (acceptErr) co_return nullptr;
  co_return std::make_shared<Peer>(std::move(stream), std::move(request));
}

Peer::Peer(std::unique_ptr<Stream> stream, Request request) : stream_(std::move(stream)), request_(std::move(request)) {
  auto& ws = stream_->ws;
  // With auto-fragmenting off, each whole-message write goes out as a single frame. Messages above
  // 64 << 20 bytes (64 MiB) make a read fail.
  ws.auto_fragment(false);
  ws.read_message_max(64 << 20);
  // Runs during reads for each control frame; only pongs are kept, and onPong_ gets a view of the
  // stored copy.
  ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    pongs_.emplace_back(payload);
    if (onPong_) onPong_(pongs_.back());
  });
}

Peer::~Peer() = default;

asio::any_io_executor Peer::Executor() { return stream_->ws.get_executor(); }

asio::awaitable<error_code> Peer::WriteControl(std::uint8_t number, std::span<const std::uint8_t> payload) {
  co_return co_await WriteBinary(ControlFrame(number, payload));
}

asio::awaitable<error_code> Peer::WriteBinary(std::span<const std::uint8_t> data) {
  // The message type applies to later writes too, so each writer sets it before writing.
  stream_->ws.binary(true);
  auto [ec, n] =
      co_await stream_->ws.async_write(asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<error_code> Peer::WriteBinaryFragment(std::span<const std::uint8_t> data, bool last) {
  stream_->ws.binary(true);
  // The first call starts the message; later calls send continuation frames, and the one with last
  // set ends it.
  auto [ec, n] = co_await stream_->ws.async_write_some(last, asio::buffer(data.data(), data.size()),
                                                       asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<error_code> Peer::WriteText(std::string_view text) {
  stream_->ws.text(true);
  auto [ec, n] =
      co_await stream_->ws.async_write(asio::buffer(text.data(), text.size()), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<Received> Peer::Read() {
  Received r;
  // The dynamic buffer appends the whole message into r.data.
  auto buffer = asio::dynamic_buffer(r.data);
  auto [ec, n] = co_await stream_->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  r.ec = ec;
  // The type of the message just read, or of the previous one when the read failed.
  r.binary = stream_->ws.got_binary();
  co_return r;
}

asio::awaitable<error_code> Peer::Ping(std::string_view data) {
  auto [ec] = co_await stream_->ws.async_ping(websocket::ping_data(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<error_code> Peer::Close(std::uint16_t code) {
  auto [ec] = co_await stream_->ws.async_close(websocket::close_reason(code), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<void> Peer::Sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(Executor(), d);
  // as_tuple keeps a cancelled wait from throwing; the wait's error is discarded.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

void Peer::Drop() {
  error_code ignored;
  // Reaches through the WebSocket and TLS layers to the raw socket, so neither a close frame nor a
  // TLS close_notify is sent.
  stream_->ws.next_layer().next_layer().socket().close(ignored);
}

int Peer::ClientCloseCode() const { return stream_->ws.reason().code; }

// Asks OpenSSL whether the handshake reused a cached session.
bool Peer::TlsResumed() { return SSL_session_reused(stream_->ws.next_layer().native_handle()) == 1; }

}  // namespace devserver
