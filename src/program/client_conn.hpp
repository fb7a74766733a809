#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "extender/client.hpp"
#include "extenderutil/client_connection.hpp"

namespace program {

// Makes the service connections of one service for the supervisor.
class clientConnFactory final : public extenderutil::ClientConnectionFactory {
 public:
  clientConnFactory(extender::ClientParameters params, bool registerOnly)
      : params(std::move(params)), registerOnly(registerOnly) {}

  std::shared_ptr<extenderutil::ClientConnection> NewClientConnection(
      const std::string& serviceIdentifier, std::optional<haresolver::Cookie> cookie) override;

  const extender::ClientParameters params;
  const bool registerOnly;
};

// The connection to one server instance: each Run makes, registers and serves one relay
// client. The session cookie and a certificate request it carries outlive each run.
class clientConn final : public extenderutil::ClientConnection {
 public:
  clientConn(std::string serviceIdentifier, std::optional<haresolver::Cookie> cookie,
             extender::ClientParameters params, bool registerOnly)
      : serviceIdentifier(std::move(serviceIdentifier)),
        cookie(std::move(cookie)),
        params(std::move(params)),
        registerOnly(registerOnly) {}

  boost::asio::awaitable<errors::Error> Run() override;
  void Fail() override;
  boost::asio::awaitable<void> StatusUpdate(std::string text) override;
  std::optional<haresolver::Cookie> GetSessionCookie() override;
  void SetSessionCookie(std::optional<haresolver::Cookie> cookie) override;

 private:
  // The start or upgrade outcome, once per made connection; a failed send changes nothing.
  boost::asio::awaitable<void> reportStart(std::shared_ptr<extender::Client> registered);

  std::mutex m;  // guards every member below; never held across a wait
  const std::string serviceIdentifier;
  std::optional<haresolver::Cookie> cookie;
  const extender::ClientParameters params;
  std::string csr;
  std::shared_ptr<extender::Client> client;
  const bool registerOnly;
};

}  // namespace program
