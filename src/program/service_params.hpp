#pragma once

#include <string>
#include <vector>

#include "errors/error.hpp"
#include "extender/client_parameters.hpp"
#include "extenderutil/connect.hpp"

namespace program {

// The supervisor parameter sets, and the status URL of the last one built (empty for none).
struct ServiceParams {
  std::vector<extenderutil::ClientConnectParameters> list;
  std::string statusURL;
};

// extender-service alone when it is enabled, else each enabled one of the four legacy services.
errors::Result<ServiceParams> getCarrierOrLegacyExtenderParams(bool haMode, bool registerOnly,
                                                               const extender::ClientParameters& base);

// One parameter set per endpoint URL, named by the service found in the URL.
errors::Result<ServiceParams> getExtenderParams(bool haMode, bool registerOnly, const std::vector<std::string>& endpoints,
                                                const extender::ClientParameters& base);

}  // namespace program
