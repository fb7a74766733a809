#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "carrier/profile_data.hpp"
#include "errors/error.hpp"
#include "extender_protocol/carrier_dial.hpp"

namespace extender {
class Client;
}

// The environment file's text: one "NAME=value" line per variable, in a fixed order.
namespace carrier {

// What the environment needs beyond the request, its profile and the configuration.
struct ContainerEnvInputs {
  std::string kioskPassword;
  std::string certFile;  // the agent's certificate, handed to the container's desktop service
  std::string keyFile;
};

// Builds the text. Basic-authentication credentials go into the request's WebServiceURL. A value
// holding a line break, another control character than tab or invalid UTF-8 is refused, so that
// every variable stays on its own line as the container is given it. Blocking.
errors::Result<std::string> BuildContainerEnv(extender_protocol::CarrierDialRequest& request,
                                              const ProfileData& profile, const ContainerEnvInputs& inputs);

// Asks the server for the session's kiosk password, then builds the text on the blocking pool.
boost::asio::awaitable<errors::Result<std::string>> resolveEnvVariablesForContainer(
    extender::Client& client, extender_protocol::CarrierDialRequest& request, const ProfileData& profile);

}  // namespace carrier
