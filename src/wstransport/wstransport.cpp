#include "wstransport/wstransport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <boost/beast/websocket/error.hpp>
#include <cstring>
#include <string_view>

#include "net/endpoint_text.hpp"
#include "wstransport/client_frame.hpp"
#include "wstransport/keepalive.hpp"
#include "wstransport/message_buffer.hpp"

namespace wstransport {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

constexpr auto kCloseWait = std::chrono::seconds(1);

std::string EndpointText(const asio::ip::tcp::socket& socket, bool remote) {
  error_code ec;
  auto endpoint = remote ? socket.remote_endpoint(ec) : socket.local_endpoint(ec);
  return ec ? "" : net::EndpointText(endpoint);
}

}  // namespace

std::shared_ptr<WsTransport> WsTransport::NewWsTransport(std::unique_ptr<net::WsStream> ws) {
  return std::shared_ptr<WsTransport>(new WsTransport(std::move(ws)));
}

WsTransport::WsTransport(std::unique_ptr<net::WsStream> ws)
    : strand_(ws->get_executor()),
      ws_(std::move(ws)),
      inbox_(std::make_shared<Inbox>(strand_)),
      writeLock_(strand_),
      remoteAddr_(EndpointText(ws_->next_layer().socket(), true)),
      localAddr_(EndpointText(ws_->next_layer().socket(), false)) {
  ws_->read_message_max(kMaxMessageBytes);
  ws_->auto_fragment(false);
  // Runs inside a read, on the strand; pings themselves are answered by the stream.
  ws_->control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
    if (kind == websocket::frame_type::pong) Heard();
  });
}

// Ends a read-ahead that waits to hand over its message.
WsTransport::~WsTransport() {
  asio::post(strand_, [inbox = inbox_] { inbox->cancel(); });
}

void WsTransport::SetReadMessageMax(std::size_t bytes) {
  ws_->read_message_max(std::min(bytes, kMaxMessageBytes));
}

// A caller whose coroutine runs on the transport's strand (a relay sharing it) goes straight in;
// any other hops onto the strand and back.
asio::awaitable<errors::Error> WsTransport::WriteMessage(MessageType type, std::span<const std::uint8_t> data) {
  auto caller = co_await asio::this_coro::executor;
  if (caller == strand_) co_return co_await WriteOnStrand(type, data, false);
  co_return co_await asio::co_spawn(strand_, WriteOnStrand(type, data, false), asio::use_awaitable);
}

asio::awaitable<errors::Error> WsTransport::WriteMessageInPlace(MessageType type, std::span<std::uint8_t> payload) {
  auto caller = co_await asio::this_coro::executor;
  if (caller == strand_) co_return co_await WriteOnStrand(type, payload, true);
  co_return co_await asio::co_spawn(strand_, WriteOnStrand(type, payload, true), asio::use_awaitable);
}

asio::awaitable<Message> WsTransport::ReadMessage() {
  auto caller = co_await asio::this_coro::executor;
  if (caller == strand_) co_return co_await ReceiveOnStrand();
  co_return co_await asio::co_spawn(strand_, ReceiveOnStrand(), asio::use_awaitable);
}

asio::awaitable<errors::Error> WsTransport::Close() { return asio::co_spawn(strand_, CloseOnStrand(), asio::use_awaitable); }

// Data frames are framed and masked here rather than by the stream, straight into the TLS
// records: the stream would mask into a buffer of its own, kept between messages, and write a
// record at a time. Its control frames (a pong it answers, the close) cannot come between the
// pieces of a frame, since a frame is sealed whole in one turn of the strand.
error_code WsTransport::SealDataFrame(MessageType type, std::span<const std::uint8_t> data, bool inPlace) {
  auto& tls = ws_->next_layer();
  if (!ws_->is_open()) return asio::error::operation_aborted;
  FrameHeader header = ClientFrameHeader(static_cast<std::uint8_t>(type), data.size());
  if (inPlace) {
    // The caller's own buffer, headroom included (WriteMessageInPlace).
    auto* frame = const_cast<std::uint8_t*>(data.data()) - header.size;
    std::memcpy(frame, header.bytes.data(), header.size);
    MaskInPlace({frame + header.size, data.size()}, header.key);
    return tls.Seal(asio::buffer(frame, header.size + data.size()));
  }
  // A record's worth at a time, the header in front of the first.
  thread_local std::array<std::uint8_t, 16384> chunk;
  std::memcpy(chunk.data(), header.bytes.data(), header.size);
  std::size_t used = header.size;
  std::size_t offset = 0;
  do {
    std::size_t n = std::min(chunk.size() - used, data.size() - offset);
    MaskCopy(data.subspan(offset, n), chunk.data() + used, header.key, offset);
    if (auto ec = tls.Seal(asio::buffer(chunk.data(), used + n))) return ec;
    offset += n;
    used = 0;
  } while (offset < data.size());
  return {};
}

asio::awaitable<errors::Error> WsTransport::WriteOnStrand(MessageType type, std::span<const std::uint8_t> data,
                                                          bool inPlace) {
  auto self = shared_from_this();
  if (type == MessageType::Close) co_return errors::New("websocket: close frames are sent by Close");
  if ((type == MessageType::Ping || type == MessageType::Pong) && data.size() > websocket::ping_data::static_capacity) {
    co_return errors::New("websocket: control frame payload longer than 125 bytes");
  }
  co_await writeLock_.Lock();
  AsyncLock::Held held(writeLock_);
  // A peer that takes nothing, data or ping, is as gone as one that answers no ping; and every
  // other write, the keepalive's pings among them, waits behind this one.
  clock::duration limit = ka_ ? ka_->timeout : writeTimeout_;
  bool limited = limit > clock::duration::zero() && !closing_;
  if (limited) ws_->next_layer().SetWriteDeadline(clock::now() + limit);
  error_code ec;
  if (type == MessageType::Binary || type == MessageType::Text) {
    ec = SealDataFrame(type, data, inPlace);
    if (!ec) std::tie(ec, std::ignore) = co_await ws_->next_layer().async_flush(asio::as_tuple(asio::use_awaitable));
  } else {
    websocket::ping_data payload(reinterpret_cast<const char*>(data.data()), data.size());
    std::tie(ec) = type == MessageType::Ping ? co_await ws_->async_ping(payload, asio::as_tuple(asio::use_awaitable))
                                             : co_await ws_->async_pong(payload, asio::as_tuple(asio::use_awaitable));
  }
  if (limited && !closing_) ws_->next_layer().SetWriteDeadline({});
  if (ec) co_return StreamError(ec);
  co_return errors::Error();
}

asio::awaitable<Message> WsTransport::ReceiveOnStrand() {
  auto self = shared_from_this();
  if (!readingAhead_) {
    readingAhead_ = true;
    asio::co_spawn(strand_, ReadAhead(weak_from_this(), inbox_), asio::detached);
  }
  auto [ec, message] = co_await inbox_->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) message.err = StreamError(ec);
  co_return message;
}

asio::awaitable<void> WsTransport::ReadAhead(std::weak_ptr<WsTransport> weak, std::shared_ptr<Inbox> inbox) {
  while (true) {
    Message message;
    {
      auto self = weak.lock();
      if (!self) co_return;
      message = co_await self->ReadOnStrand();
      self->SetHandingOver(true);
    }
    auto [ec] = co_await inbox->async_send(error_code(), std::move(message), asio::as_tuple(asio::use_awaitable));
    auto self = weak.lock();
    if (ec || !self) co_return;
    self->SetHandingOver(false);
  }
}

void WsTransport::Heard() {
  if (ka_) ka_->lastResponse = clock::now();
}

void WsTransport::SetHandingOver(bool on) {
  handingOver_ = on;
  if (!ka_) return;
  ka_->listening = !on;
  Heard();
}

asio::awaitable<Message> WsTransport::ReadOnStrand() {
  Message message;
  // The stream enforces the largest message (SetReadMessageMax) on the whole message and fails it with close code 1009.
  MessageBuffer buffer(message.data);
  // The first read takes one byte, so that a read waiting on an idle connection holds no
  // buffer; the rest of the message then comes in at once.
  error_code ec;
  std::size_t limit = 1;
  do {
    std::tie(ec, std::ignore) =
        co_await ws_->async_read_some(buffer, limit, asio::as_tuple(asio::use_awaitable));
    if (!ec) Heard();
    limit = 0;
  } while (!ec && !ws_->is_message_done());
  if (ec == asio::error::operation_aborted && closeSent_) {
    // A Close running alongside takes the peer's close frame from under this read; once it is
    // done, report that frame as if it had been read here.
    co_await writeLock_.Lock();
    writeLock_.Unlock();
    if (peerClosed_) ec = websocket::error::closed;
  }
  if (ec) {
    RecycleMessageData(std::move(message.data));
    message.data = {};
    message.err = ReadError(ec);
    co_return message;
  }
  buffer.Finish();
  message.type = ws_->got_binary() ? MessageType::Binary : MessageType::Text;
  co_return message;
}

errors::Error WsTransport::ReadError(const error_code& ec) {
  if (ec != websocket::error::closed) return StreamError(ec);
  // An empty close frame carries no code; on the wire that is "no status" (1005).
  int code = ws_->reason().code == websocket::close_code::none ? 1005 : ws_->reason().code;
  if (code == 1000) return errors::Eof();
  return CloseError(code, std::string_view(ws_->reason().reason.data(), ws_->reason().reason.size()));
}

asio::awaitable<errors::Error> WsTransport::CloseOnStrand() {
  auto self = shared_from_this();
  closing_ = true;
  StopKeepalive();
  auto& tls = ws_->next_layer();
  tls.SetWriteDeadline(clock::now() + kCloseWait);
  co_await writeLock_.Lock();
  AsyncLock::Held held(writeLock_);
  if (!closeSent_) {
    closeSent_ = true;
    // The close op returns once the peer's close has been read, by a pending ReadMessage or
    // by itself; a peer that stays silent has its connection cut.
    asio::steady_timer limit(strand_, kCloseWait);
    limit.async_wait([self](const error_code& ec) {
      if (!ec) self->ws_->next_layer().Abort();
    });
    auto [ec] = co_await ws_->async_close(websocket::close_reason(), asio::as_tuple(asio::use_awaitable));
    peerClosed_ = !ec;
  }
  tls.Abort();
  if (socketClosed_) co_return errors::New("use of closed network connection");
  socketClosed_ = true;
  co_return errors::Error();
}

void WsTransport::StopKeepalive() {
  if (ka_) ka_->Stop();
  ka_.reset();
}

void WsTransport::SetKeepalive(clock::duration interval) {
  asio::dispatch(strand_, [self = shared_from_this(), interval] {
    self->StopKeepalive();
    if (interval <= clock::duration::zero()) return;
    self->ka_ = std::make_shared<KeepAlive>(self->strand_, interval);
    self->ka_->listening = !self->handingOver_;
    asio::co_spawn(self->strand_, RunKeepalive(self, self->ka_), asio::detached);
  });
}

void WsTransport::SetWriteTimeout(clock::duration limit) {
  asio::dispatch(strand_, [self = shared_from_this(), limit] { self->writeTimeout_ = limit; });
}

void WsTransport::SetReadDeadline(clock::time_point t) {
  asio::dispatch(strand_, [self = shared_from_this(), t] { self->ws_->next_layer().SetReadDeadline(t); });
}

void WsTransport::SetWriteDeadline(clock::time_point t) {
  asio::dispatch(strand_, [self = shared_from_this(), t] { self->ws_->next_layer().SetWriteDeadline(t); });
}

void WsTransport::SetDeadline(clock::time_point t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

}  // namespace wstransport
