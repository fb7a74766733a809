#include "extender/target_connection.hpp"

#include "extender/client.hpp"
#include "extender/udp_target_socket.hpp"
#include "logging/logging.hpp"
#include "textfmt/clip.hpp"
#include "wstransport/close_error.hpp"

namespace extender {

clientTargetConnection::clientTargetConnection(std::shared_ptr<Client> client, std::string id, std::string network,
                                               std::string address, boost::asio::any_io_executor strand,
                                               std::vector<std::string> allowedSubnets)
    : client(std::move(client)),
      id(std::move(id)),
      network(std::move(network)),
      address(std::move(address)),
      strand(std::move(strand)),
      logId(textfmt::Clip(this->id)),
      policy{this->client->IPFilter(), std::move(allowedSubnets)} {}

boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> clientTargetConnection::readFromServer() {
  auto [data, err] = co_await serverTrans->ReadDataMessage();
  if (!err) co_return std::move(data);
  // Once the record is closing, the end of the data connection is its own doing, unless the server
  // closed it with a failure: a write that met that close may have closed the record first.
  if (!wstransport::IsOrderlyEnd(err) && (!closed_ || wstransport::IsPeerFailure(err))) {
    logging::Errorf("Connection[%s]: Server read error: %v", logId, err);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<void> clientTargetConnection::Close() {
  auto self = shared_from_this();
  client->removeTargetConnection(*this);
  closed_ = true;
  openRelay.Close();
  if (tcpTarget) {
    boost::system::error_code ignored;
    tcpTarget->close(ignored);
    tcpTarget.reset();
  }
  for (auto& [peer, socket] : udpTargets) client->UdpConnCache().Remove(socket->localAddr, socket);
  udpTargets.clear();
  if (serverTrans) co_await serverTrans->Close();
}

}  // namespace extender
