#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "hostport/ip.hpp"

namespace misc {

// The allowed-subnet test: every address that `target` (the requested text, for the log)
// resolved to must lie in one of the allowed subnets. The subnets are read at every call; one
// that cannot be read refuses.
errors::Error checkResolvedTarget(std::string_view target, const std::vector<hostport::IP>& resolved,
                                  const std::vector<std::string>& allowedSubnets);

}  // namespace misc
