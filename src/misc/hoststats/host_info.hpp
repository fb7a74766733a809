#pragma once

#include "errors/error.hpp"
#include "statusmodel/system_stats.hpp"

namespace misc {

// The host's name, kernel, distribution, virtualization and identifier. Only a failure to read
// the host name or the kernel's identity is an error; the rest is empty when unknown. Blocking.
errors::Result<statusmodel::Host> HostInfo();

}  // namespace misc
