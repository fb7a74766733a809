#pragma once

#include <vector>

#include "errors/error.hpp"
#include "hostport/ip.hpp"

namespace misc {

// The IP addresses of all of this host's network interfaces, read from the system now.
errors::Result<std::vector<hostport::IP>> InterfaceAddrs();

}  // namespace misc
