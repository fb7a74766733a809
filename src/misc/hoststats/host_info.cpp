/*
 * Assembles a Host record from gethostname, uname and the platform, virtualization and host-id
 * readers, the last three pointed at "/". Only the two system calls can fail the whole call.
 */
#include "misc/hoststats/host_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "misc/hoststats/host_id.hpp"
#include "misc/hoststats/platform.hpp"
#include "misc/hoststats/virtualization.hpp"
#include "textfmt/textfmt.hpp"

namespace misc {

errors::Result<statusmodel::Host> HostInfo() {
  statusmodel::Host host;
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer is zero-filled and one byte is withheld from gethostname, so the name stays
  // terminated even when it is truncated.
  if (gethostname(name, sizeof name - 1) != 0) {
    return {{}, textfmt::Errorf("failed to read the host name: %s", std::strerror(errno))};
  }
  host.Hostname = name;

  utsname uts{};
  if (uname(&uts) != 0) return {{}, textfmt::Errorf("uname: %s", std::strerror(errno))};
  host.OS = uts.sysname;
  // Lower-cases the kernel name, e.g. Linux becomes linux.
  std::transform(host.OS.begin(), host.OS.end(), host.OS.begin(), [](unsigned char c) { return std::tolower(c); });
  host.KernelVersion = uts.release;
  host.KernelArch = uts.machine;

  Platform platform = ReadPlatform("/");
  host.Platform = platform.name;
  host.PlatformFamily = platform.family;
  host.PlatformVersion = platform.version;

  Virtualization virt = DetectVirtualization("/");
  host.VirtualizationSystem = virt.system;
  host.VirtualizationRole = virt.role;

  host.HostID = ReadHostID("/");
  return {host, {}};
}

}  // namespace misc
