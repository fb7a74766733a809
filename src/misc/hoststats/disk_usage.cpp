/*
 * Measures file systems with statvfs and turns block counts into bytes. DiskUsage fills one Disk
 * record, UsedPercent derives its percentage, and ResolveDiskUsage runs DiskUsage over configured
 * items, dropping any that fail.
 */
#include "misc/hoststats/disk_usage.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "misc/text/text.hpp"
#include "textfmt/textfmt.hpp"

namespace misc {

errors::Result<statusmodel::Disk> DiskUsage(const std::string& path) {
  struct statvfs fs {};
  if (statvfs(path.c_str(), &fs) != 0) {
    return {{}, textfmt::Errorf("statvfs %s: %s", path, std::strerror(errno))};
  }
  statusmodel::Disk disk;
  disk.Path = path;
  // Block counts are widened to 64 bits before being multiplied by the fragment size.
  disk.Total = std::uint64_t{fs.f_blocks} * fs.f_frsize;
  disk.Free = std::uint64_t{fs.f_bavail} * fs.f_frsize;
  disk.Used = (std::uint64_t{fs.f_blocks} - fs.f_bfree) * fs.f_frsize;
  disk.UsedPercent = UsedPercent(disk.Used, disk.Free);
  return {disk, {}};
}

std::uint64_t UsedPercent(std::uint64_t used, std::uint64_t free) {
  // Guards the division; e.g. used 1 and free 7 give 100 / 8 = 12.5, rounded to 13.
  if (used + free == 0) return 0;
  // Multiplying first keeps exact halves exact, so they round away from zero.
  return static_cast<std::uint64_t>(std::round(static_cast<double>(used) * 100 / static_cast<double>(used + free)));
}

std::vector<statusmodel::Disk> ResolveDiskUsage(const std::vector<std::string>& items) {
  std::vector<statusmodel::Disk> disks;
  for (const auto& item : items) {
    std::string_view trimmed = TrimSpace(item);
    // Everything from the first colon on, such as a threshold, is dropped; with no colon the whole
    // trimmed item is the path.
    std::string path(trimmed.substr(0, trimmed.find(':')));
    if (auto [disk, err] = DiskUsage(path); !err) disks.push_back(std::move(disk));
  }
  return disks;
}

}  // namespace misc
