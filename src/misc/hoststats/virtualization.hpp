#pragma once

#include <filesystem>
#include <string>

namespace misc {

struct Virtualization {
  std::string system;  // docker, podman, lxc, xen, kvm, vmware, vbox, hyperv; empty when unknown
  std::string role;    // guest or host; empty when unknown
};

// A best guess from the marks that containers, hypervisors and their guests leave under <root>
// (/.dockerenv, /proc, the firmware's vendor in /sys). Blocking.
Virtualization DetectVirtualization(const std::filesystem::path& root);

}  // namespace misc
