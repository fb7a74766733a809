#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace program {

// One server service with its legacy configuration keys.
struct ServiceSelection {
  std::string_view name;
  std::string_view enableKey;
  std::string_view endpointKey;
  // Filled with morvane_public_endpoint.
  std::string_view statusURLFormat;
  // Logged at INFO level when the service is disabled.
  std::string_view disabledMessage;
};

const ServiceSelection& ExtenderService();
// ssh-proxy, ssh-mitm, rdp-proxy and rdp-mitm, in the order they are examined.
const std::vector<ServiceSelection>& LegacyServices();

// The service name that occurs in the URL, or "unknown".
std::string getProtocol(std::string_view url);

}  // namespace program
