#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "statusmodel/system_stats.hpp"

// The disk, memory, processor and host measurements block on the file system (statvfs, /proc):
// callers on io threads run them through net::OnBlockingPool.
namespace misc {

// The file system holding `path`, measured as df does: Free is the space unprivileged users may
// still take (f_bavail), Used is what is taken (f_blocks - f_bfree), and UsedPercent is Used
// against Used + Free, so the blocks reserved for root count as neither.
errors::Result<statusmodel::Disk> DiskUsage(const std::string& path);

// Used / (used + free) as a whole percentage, halves away from zero; 0 for an empty file system.
std::uint64_t UsedPercent(std::uint64_t used, std::uint64_t free);

// Items are "path" or "path:threshold", trimmed; paths that cannot be measured are skipped.
std::vector<statusmodel::Disk> ResolveDiskUsage(const std::vector<std::string>& items);

}  // namespace misc
