/*
 * Relays one TCP target. connectTargetTCP tries the resolved endpoints in order, keeps the first
 * socket that connects and checks its peer against the policy; startTCPRelay then spawns one
 * coroutine per direction on the record's strand. Whichever direction ends first closes the
 * record, which closes the target socket and the data connection and so ends the other direction.
 * Errors met after that close are not logged. The socket is made non-blocking so that the target
 * reader can try a read before waiting.
 */
#include "extender/tcp_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <tuple>

#include "extender/buffer_pool.hpp"
#include "extender/client.hpp"
#include "extender/target_address.hpp"
#include "extender/target_connection.hpp"
#include "logging/logging.hpp"
#include "metrics/registry.hpp"
#include "net/endpoint_text.hpp"
#include "textfmt/textfmt.hpp"
#include "wstransport/message_buffer.hpp"

namespace extender {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// A full read and its frame header fill four TLS records; a whole buffer would spill 14 bytes
// into a fifth, one more seal on both ends for every message.
constexpr std::size_t kTargetRead = PooledBuffer::kSize - wstransport::kMaxFrameHeader;

// EOF maps to errors::Eof so that a target hang-up can be told apart from other socket errors.
errors::Error TargetError(const error_code& ec) {
  if (ec == asio::error::eof) return errors::Eof();
  return errors::New(ec.message());
}

// Target to server. Reads as long as the target has sent something and waits only once it has
// not, without a buffer then, so an idle relay holds none; a busy one reads without a trip
// through the event loop.
asio::awaitable<void> targetReceiverTCP(std::shared_ptr<clientTargetConnection> record,
                                        std::shared_ptr<tcp::socket> target) {
  while (true) {
    std::optional<PooledBuffer> buffer(std::in_place);
    error_code ec;
    // Reads at most kTargetRead, not the whole buffer. Since the socket is non-blocking, the read
    // returns at once with would_block when nothing is waiting.
    std::size_t n = target->read_some(asio::buffer(buffer->Span().data(), kTargetRead), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      buffer.reset();
      // Once the socket is readable, the loop starts over with a fresh buffer; a wait error falls
      // through to the error exit below.
      std::tie(ec) = co_await target->async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (!ec) continue;
    }
    if (ec) {
      if (!record->isClosed()) logging::Errorf("Connection[%s]: Target read error: %v", record->logId, TargetError(ec));
      break;
    }
    if (auto err = co_await record->serverTrans->WriteDataMessageInPlace(buffer->Span().first(n))) {
      if (!record->isClosed()) logging::Errorf("Connection[%s]: Server write error: %v", record->logId, err);
      break;
    }
    metrics::Process().AddRelayed(metrics::RelayKind::Tcp, metrics::Direction::TargetToServer, n);
  }
  // Close() may already have run from the other direction; repeating it is allowed.
  co_await record->Close();
  logging::Infof("Connection[%s]: closed target connection", record->logId);
}

// Server to target, each message written whole as it arrives.
asio::awaitable<void> serverReceiverTCP(std::shared_ptr<clientTargetConnection> record) {
  while (true) {
    auto data = co_await record->readFromServer();
    if (!data) break;
    // The local copy keeps the socket alive through the write even if Close() resets tcpTarget
    // meanwhile.
    auto target = record->tcpTarget;
    if (!target) {
      logging::Errorf("Connection[%s]: no target connection found", record->logId);
      break;
    }
    auto [writeErr, n] = co_await asio::async_write(*target, asio::buffer(*data), asio::as_tuple(asio::use_awaitable));
    if (writeErr) {
      if (!record->isClosed()) logging::Errorf("Connection[%s]: Target write error: %v", record->logId, TargetError(writeErr));
      break;
    }
    metrics::Process().AddRelayed(metrics::RelayKind::Tcp, metrics::Direction::ServerToTarget, n);
    // The message's storage is handed back only after a complete write.
    wstransport::RecycleMessageData(std::move(*data));
  }
  co_await record->Close();
  logging::Infof("Connection[%s]: closed server connection", record->logId);
}

}  // namespace

asio::awaitable<errors::Error> connectTargetTCP(std::shared_ptr<clientTargetConnection> record,
                                                std::vector<tcp::endpoint> endpoints) {
  errors::Error firstErr;
  for (const auto& endpoint : endpoints) {
    auto target = std::make_shared<tcp::socket>(record->strand);
    auto [ec] = co_await target->async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    // A failed endpoint moves the loop on to the next one; if none connects, the caller sees the
    // first failure.
    if (ec) {
      if (!firstErr) firstErr = textfmt::Errorf("dial tcp %s: connect: %s", net::EndpointText(endpoint), ec.message());
      continue;
    }
    // Stored before the peer check so that, when the peer is refused, closing the record still
    // closes this socket.
    record->tcpTarget = target;
    auto peer = target->remote_endpoint(ec);
    if (ec) co_return errors::New(ec.message());
    // The address actually reached is checked again against the filter and the subnets.
    if (auto refusal = checkConnectedPeer(record->policy, record->address, peer.address())) co_return refusal;
    target->set_option(tcp::no_delay(true), ec);
    // Required by targetReceiverTCP, which relies on would_block instead of blocking the strand.
    target->non_blocking(true, ec);
    co_return errors::Error{};
  }
  co_return firstErr;
}

void startTCPRelay(const std::shared_ptr<clientTargetConnection>& record) {
  // Expects tcpTarget to be set by a successful connectTargetTCP. The relay counts as open from
  // here until Close().
  record->openRelay.Open(metrics::RelayKind::Tcp);
  asio::co_spawn(record->strand, serverReceiverTCP(record), asio::detached);
  asio::co_spawn(record->strand, targetReceiverTCP(record, record->tcpTarget), asio::detached);
}

}  // namespace extender
