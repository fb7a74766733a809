#pragma once

#include <string_view>

#include "errors/error.hpp"
#include "statusmodel/system_stats.hpp"

namespace misc {

// Memory from /proc/meminfo, as free(1) shows it: Free is MemFree and Used is
// MemTotal - MemAvailable (MemTotal - MemFree - Buffers - Cached on kernels without
// MemAvailable). Blocking.
errors::Result<statusmodel::VirtualMemory> Memory();

errors::Result<statusmodel::VirtualMemory> ParseMeminfo(std::string_view text);

}  // namespace misc
