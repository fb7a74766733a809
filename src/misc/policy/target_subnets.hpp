#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "hostport/ip.hpp"

namespace misc {

// The allowed-subnet test of a dial, before anything is connected: every address that the
// target's host resolves to must lie in one of the allowed subnets. No subnets, or a Carrier
// dial (it goes to the agent's own containers), allow everything.
boost::asio::awaitable<errors::Error> isConnectionToTargetHostAllowed(std::string address, bool carrier,
                                                                      std::vector<std::string> allowedSubnets);

// The test on addresses already resolved from `target` (the requested text, for the log).
errors::Error checkResolvedTarget(std::string_view target, const std::vector<hostport::IP>& resolved,
                                  const std::vector<std::string>& allowedSubnets);

}  // namespace misc
