#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "errors/error.hpp"
#include "haresolver/resolver.hpp"

namespace extenderutil {

// One service connection to one server instance, which the supervisor starts and restarts.
class ClientConnection {
 public:
  virtual ~ClientConnection() = default;

  // One connection lifetime: an error when no connection could be made, no error when a made
  // connection later ended.
  virtual boost::asio::awaitable<errors::Error> Run() = 0;
  // Gives the connection up; a running one is closed, which ends its Run.
  virtual void Fail() = 0;
  // Sends a status report with the text when the connection is up; does nothing otherwise.
  virtual boost::asio::awaitable<void> StatusUpdate(std::string text) = 0;
  virtual std::optional<haresolver::Cookie> GetSessionCookie() = 0;
  virtual void SetSessionCookie(std::optional<haresolver::Cookie> cookie) = 0;
};

class ClientConnectionFactory {
 public:
  virtual ~ClientConnectionFactory() = default;

  // Makes the connection of one instance; nothing is opened yet.
  virtual std::shared_ptr<ClientConnection> NewClientConnection(
      const std::string& serviceIdentifier, std::optional<haresolver::Cookie> cookie) = 0;
};

}  // namespace extenderutil
