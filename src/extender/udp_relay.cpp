#include "extender/udp_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "extender/buffer_pool.hpp"
#include "extender/client.hpp"
#include "extender/target_address.hpp"
#include "extender/target_connection.hpp"
#include "extender/udp_target_socket.hpp"
#include "extender_protocol/messages.hpp"
#include "logging/logging.hpp"
#include "metrics/registry.hpp"
#include "net/endpoint_text.hpp"
#include "secsh/marshal.hpp"
#include "secsh/unmarshal.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace extender {
namespace {

namespace asio = boost::asio;
namespace proto = extender_protocol;
using udp = asio::ip::udp;
using error_code = boost::system::error_code;
using clock = UdpTargetSocket::clock;

// The read deadline is kept in the socket and checked lazily: extending it costs nothing, and
// the timer re-arms itself when it finds the deadline moved.
void armIdle(const std::shared_ptr<UdpTargetSocket>& socket) {
  socket->idleArmed = true;
  socket->idle.expires_at(socket->readDeadline);
  socket->idle.async_wait([socket](const error_code& ec) {
    if (ec) {
      socket->idleArmed = false;
      return;
    }
    if (clock::now() < socket->readDeadline) return armIdle(socket);
    socket->idleArmed = false;
    socket->Cancel();
  });
}

// The failures of a connect that mean no local port was left to bind the socket to.
bool NoLocalPort(const error_code& ec) {
  return ec == asio::error::address_in_use || ec == boost::system::errc::address_not_available ||
         ec == asio::error::try_again;
}

errors::Error ReceiveError(UdpTargetSocket& socket, const error_code& ec) {
  if (socket.IsClosed()) return errors::New("use of closed network connection");
  if (ec == asio::error::operation_aborted) return errors::New("i/o timeout");
  return errors::New(ec.message());
}

asio::awaitable<void> targetReceiverUDP(std::shared_ptr<clientTargetConnection> record,
                                        std::shared_ptr<UdpTargetSocket> socket, std::string addr) {
  auto timeout = record->client->Params().UDPConnectionTimeout;
  if (addr.empty()) {
    logging::Errorf("Connection[%s]: targetReceiverUDP: no address found for connection", record->logId);
  } else {
    while (true) {
      socket->readDeadline = DeadlineAfter(timeout);
      if (!socket->idleArmed) armIdle(socket);
      auto [ec] = co_await socket->AsyncWait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      // A wake-up by the idle timer after the deadline was moved is no reason to stop.
      if (ec == asio::error::operation_aborted && !socket->IsClosed() && clock::now() < socket->readDeadline) continue;
      std::vector<std::uint8_t> encoded;
      std::size_t payloadBytes = 0;
      if (!ec) {
        PooledBuffer buffer;
        std::size_t n = socket->Receive(buffer.Span(), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (!ec) {
          record->client->UdpConnCache().Get(socket->localAddr);
          auto bytes = buffer.Span().first(n);
          auto [payload, err] = secsh::Marshal(
              proto::UDPDatagram{proto::UDPDatagramVersion, addr, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
          if (err) {
            logging::Debugf("Connection[%s]: Marshalling error: %s", record->logId, err);
            continue;
          }
          encoded = std::move(payload);
          payloadBytes = n;
        }
      }
      if (ec) {
        logging::Debugf("targetReceiver(): error reading from udpConn: %v\n", ReceiveError(*socket, ec));
        break;
      }
      if (auto err = co_await record->serverTrans->WriteDataMessage(encoded)) {
        if (!record->isClosed()) logging::Errorf("Connection[%s]: Server write error: %v", record->logId, err);
        break;
      }
      metrics::Process().AddRelayed(metrics::RelayKind::Udp, metrics::Direction::TargetToServer, payloadBytes);
    }
  }
  socket->idle.cancel();
  if (auto it = record->udpTargets.find(addr); it != record->udpTargets.end() && it->second == socket) {
    record->udpTargets.erase(it);
  }
  // Nothing reads the socket any more and the next datagram for its peer opens a new one, so
  // it leaves the cache now; kept there, it would hold its descriptor after the relay ends.
  record->client->UdpConnCache().Remove(socket->localAddr, socket);
  logging::Infof("Connection[%s]: closed target connection from %s", record->logId, socket->localAddr);
}

// The socket of a new server-side peer: the target is looked up again for it, and the socket
// is connected only to an address of that lookup that passed the whole policy.
asio::awaitable<errors::Result<std::shared_ptr<UdpTargetSocket>>> openTargetSocket(clientTargetConnection& record) {
  using Result = errors::Result<std::shared_ptr<UdpTargetSocket>>;
  auto [endpoints, err] =
      co_await resolveAllowedTarget<udp>(record.client->NameResolver(), record.policy, record.network, record.address);
  if (err) co_return Result{nullptr, err};
  auto [socket, dialErr] = dialUDP(record.client->UdpConnCache(), record.strand, endpoints.front(), 2);
  if (dialErr) co_return Result{nullptr, dialErr};
  error_code ec;
  auto peer = socket->socket.remote_endpoint(ec);
  errors::Error refusal =
      ec ? errors::New(ec.message()) : checkConnectedPeer(record.policy, record.address, peer.address());
  if (refusal) {
    record.client->UdpConnCache().Remove(socket->localAddr, socket);
    co_return Result{nullptr, refusal};
  }
  co_return Result{std::move(socket), {}};
}

asio::awaitable<errors::Error> sendToTarget(UdpTargetSocket& socket, std::span<const std::uint8_t> payload) {
  while (true) {
    error_code ec;
    socket.Send(payload, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      co_return ec ? errors::New(ec.message()) : errors::Error{};
    }
    std::tie(ec) = co_await socket.AsyncWait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return errors::New(ec.message());
  }
}

asio::awaitable<void> serverReceiverUDP(std::shared_ptr<clientTargetConnection> record) {
  auto timeout = record->client->Params().UDPConnectionTimeout;
  while (true) {
    auto data = co_await record->readFromServer();
    if (!data) break;
    proto::UDPDatagram datagram;
    if (auto decodeErr = secsh::Unmarshal(*data, datagram)) {
      logging::Errorf("Connection[%s]: Marshalling error: %v", record->logId, decodeErr);
      break;
    }
    if (datagram.Version != proto::UDPDatagramVersion) {
      logging::Errorf("Connection[%s]: protocol version mismatch: %d", record->logId, datagram.Version);
      break;
    }
    std::shared_ptr<UdpTargetSocket> socket;
    if (auto it = record->udpTargets.find(datagram.Addr); it != record->udpTargets.end()) {
      // A socket that the cache has dropped is as good as gone; its receiver is ending.
      if (!it->second->IsClosed()) socket = it->second;
    }
    if (!socket) {
      auto [opened, openErr] = co_await openTargetSocket(*record);
      if (openErr) {
        logging::Errorf("Connection[%s]: connect to target %s/%s failed: %v", record->logId, textfmt::Clip(record->network),
                        textfmt::Clip(record->address), textfmt::Clip(openErr.Message()));
        break;
      }
      socket = std::move(opened);
      record->udpTargets[datagram.Addr] = socket;
      // Started after this datagram has gone out: a receiver that stops at once (no address)
      // closes its socket as it stops.
      asio::post(record->strand, [record, socket, addr = datagram.Addr] {
        asio::co_spawn(record->strand, targetReceiverUDP(record, socket, addr), asio::detached);
      });
    }
    socket->readDeadline = DeadlineAfter(timeout);
    if (auto sendErr = co_await sendToTarget(*socket, datagram.Payload)) {
      logging::Errorf("Connection[%s]: Target write error: %v", record->logId, sendErr);
      break;
    }
    metrics::Process().AddRelayed(metrics::RelayKind::Udp, metrics::Direction::ServerToTarget, datagram.Payload.size());
  }
  co_await record->Close();
  logging::Infof("Connection[%s]: closed server connection", record->logId);
}

}  // namespace

errors::Result<std::shared_ptr<UdpTargetSocket>> dialUDP(UdpSocketCache& cache, const asio::any_io_executor& strand,
                                                         const udp::endpoint& target, int attempts) {
  errors::Error last;
  for (; attempts > 0; --attempts) {
    auto socket = std::make_shared<UdpTargetSocket>(strand);
    error_code ec;
    socket->socket.open(target.protocol(), ec);
    if (ec) {
      last = textfmt::Errorf("dial udp %s: socket: %s", net::EndpointText(target), ec.message());
      // Out of descriptors: the cache's oldest socket makes room.
      if (ec != asio::error::no_descriptors && ec != boost::system::errc::too_many_files_open_in_system) {
        return {nullptr, last};
      }
      cache.RemoveOldest();
      continue;
    }
    socket->socket.connect(target, ec);
    if (ec) {
      last = textfmt::Errorf("dial udp %s: connect: %s", net::EndpointText(target), ec.message());
      socket->Close();
      // Only a lack of local ports is helped by closing another relay's socket.
      if (!NoLocalPort(ec)) return {nullptr, last};
      cache.RemoveOldest();
      continue;
    }
    auto local = socket->socket.local_endpoint(ec);
    if (!ec) socket->socket.non_blocking(true, ec);
    if (ec) {
      socket->Close();
      return {nullptr, textfmt::Errorf("dial udp %s: %s", net::EndpointText(target), ec.message())};
    }
    socket->localAddr = net::EndpointText(local);
    cache.Add(socket->localAddr, socket);
    return {std::move(socket), {}};
  }
  return {nullptr, last};
}

void startUDPRelay(const std::shared_ptr<clientTargetConnection>& record) {
  record->openRelay.Open(metrics::RelayKind::Udp);
  asio::co_spawn(record->strand, serverReceiverUDP(record), asio::detached);
}

}  // namespace extender
