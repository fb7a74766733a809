#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "extender/target_address.hpp"
#include "extenderutil/transport.hpp"
#include "metrics/registry.hpp"

namespace extender {

class Client;
struct UdpTargetSocket;

// One relayed connection: the target side (one TCP connection, or one UDP socket per
// server-side peer) and the data connection to the server. Everything here runs on `strand`,
// which also serialises the target sockets and `closed`.
class clientTargetConnection : public std::enable_shared_from_this<clientTargetConnection> {
 public:
  // `allowedSubnets` are the client's, or none for a dial that skips the subnet test.
  clientTargetConnection(std::shared_ptr<Client> client, std::string id, std::string network, std::string address,
                         boost::asio::any_io_executor strand, std::vector<std::string> allowedSubnets);

  // Removes the record from the client and closes the target side and the data connection.
  // Safe to repeat; runs on the strand.
  boost::asio::awaitable<void> Close();
  bool isClosed() const { return closed_; }

  // One data message from the server; none once the data connection has ended, which is
  // logged unless it ended in order or the record is closing.
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> readFromServer();

  // Target registration on the data connection.
  boost::asio::awaitable<errors::Error> sendRegistration();
  boost::asio::awaitable<errors::Error> receiveRegistrationReply();

  const std::shared_ptr<Client> client;
  const std::string id;
  const std::string network;
  const std::string address;
  const boost::asio::any_io_executor strand;
  // The ID as log lines show it: the server may send one of any length.
  const std::string logId;
  // What every target address of this relay must pass.
  const TargetPolicy policy;

  // The target connection of a TCP relay (the one entry, under `address`); none once closed.
  std::shared_ptr<boost::asio::ip::tcp::socket> tcpTarget;
  // The sockets of a UDP relay by server-side peer; the client's socket cache owns them.
  std::map<std::string, std::shared_ptr<UdpTargetSocket>> udpTargets;
  std::unique_ptr<extenderutil::ExtenderTransport> serverTrans;
  // Counts the relay as open from its start until Close().
  metrics::OpenRelay openRelay;

 private:
  bool closed_ = false;
};

}  // namespace extender
