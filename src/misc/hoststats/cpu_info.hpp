#pragma once

#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "statusmodel/system_stats.hpp"

namespace misc {

// One record per logical processor of /proc/cpuinfo. Fields the kernel does not report for
// this architecture stay empty or zero. Blocking.
errors::Result<std::vector<statusmodel::CPU>> CPUInfo();

std::vector<statusmodel::CPU> ParseCpuinfo(std::string_view text);

}  // namespace misc
