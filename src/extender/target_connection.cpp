#include "extender/target_connection.hpp"

#include "extender/client.hpp"
#include "extender/udp_target_socket.hpp"

namespace extender {

clientTargetConnection::clientTargetConnection(std::shared_ptr<Client> client, std::string id, std::string network,
                                               std::string address, boost::asio::any_io_executor strand)
    : client(std::move(client)),
      id(std::move(id)),
      network(std::move(network)),
      address(std::move(address)),
      strand(std::move(strand)) {}

boost::asio::awaitable<void> clientTargetConnection::Close() {
  auto self = shared_from_this();
  client->removeTargetConnection(*this);
  closed_ = true;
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
