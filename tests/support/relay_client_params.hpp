#pragma once

#include <string>
#include <utility>

#include "extender/client_parameters.hpp"
#include "support/relay_server.hpp"

namespace devserver {

// An agent's parameters for the development relay server, with loopback targets allowed since
// every test target listens there.
inline extender::ClientParameters RelayClientParams(const RelayServer& server, std::string clientId) {
  extender::ClientParameters p;
  p.BaseURL = server.BaseUrl();
  p.TrustAnchorCertificate = server.CaPem();
  p.ClientID = std::move(clientId);
  p.ClientSecret = "s3cret";
  p.Protocol = "extender-service";
  p.AllowLoopBackTarget = true;
  return p;
}

}  // namespace devserver
