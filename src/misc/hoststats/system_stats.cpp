/*
 * Gathers disk, memory, processor and host statistics into one SystemStats, in that order.
 */
#include "misc/hoststats/system_stats.hpp"

#include "misc/hoststats/cpu_info.hpp"
#include "misc/hoststats/disk_usage.hpp"
#include "misc/hoststats/host_info.hpp"
#include "misc/hoststats/memory.hpp"

namespace misc {

errors::Result<statusmodel::SystemStats> ResolveSystemStats(const std::vector<std::string>& items) {
  statusmodel::SystemStats stats;
  // Disks that cannot be measured are left out rather than failing the call, unlike the three
  // readers below, whose errors discard everything gathered so far.
  stats.HardDisks = ResolveDiskUsage(items.empty() ? std::vector<std::string>{"/"} : items);

  auto [memory, memoryErr] = Memory();
  if (memoryErr) return {{}, memoryErr};
  stats.VirtualMemory = memory;

  auto [cpus, cpuErr] = CPUInfo();
  if (cpuErr) return {{}, cpuErr};
  stats.CPU = std::move(cpus);

  auto [host, hostErr] = HostInfo();
  if (hostErr) return {{}, hostErr};
  stats.Host = std::move(host);
  return {std::move(stats), {}};
}

}  // namespace misc
