#pragma once

#include <string>
#include <vector>

#include "errors/error.hpp"
#include "statusmodel/system_stats.hpp"

namespace misc {

// The disks of `items` (or / alone when there are none), then memory, processors and host; the
// first of the last three that fails is the error. Blocking.
errors::Result<statusmodel::SystemStats> ResolveSystemStats(const std::vector<std::string>& items);

}  // namespace misc
