/*
 * Guesses the container or hypervisor from files under a root directory, checking container marks
 * first, then Xen, then firmware vendor strings, then loaded kernel modules; the first match
 * decides. Missing or unreadable files count as empty, so the checks on them simply fail.
 */
#include "misc/hoststats/virtualization.hpp"

#include <system_error>

#include "misc/text/read_text_file.hpp"
#include "misc/text/text.hpp"

namespace misc {
namespace {

std::string Read(const std::filesystem::path& path) {
  auto [text, err] = ReadTextFile(path);
  return err ? "" : text;
}

bool Exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool Has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Matches the first space-separated field of each line exactly, so kvm_intel on its own does not
// count as kvm.
bool HasModule(std::string_view modules, std::string_view name) {
  for (std::string_view line : SplitAll(modules, '\n')) {
    if (line.substr(0, line.find(' ')) == name) return true;
  }
  return false;
}

}  // namespace

// Container marks come first, so a container running inside a virtual machine reports the
// container.
Virtualization DetectVirtualization(const std::filesystem::path& root) {
  if (Exists(root / ".dockerenv")) return {"docker", "guest"};
  if (Exists(root / "run/.containerenv")) return {"podman", "guest"};
  std::string cgroup = Read(root / "proc/1/cgroup");
  if (Has(cgroup, "libpod")) return {"podman", "guest"};
  if (Has(cgroup, "docker")) return {"docker", "guest"};
  if (Has(cgroup, "lxc")) return {"lxc", "guest"};

  if (Exists(root / "proc/xen")) {
    // Xen reports host when its capabilities mention control_d, guest otherwise.
    return {"xen", Has(Read(root / "proc/xen/capabilities"), "control_d") ? "host" : "guest"};
  }

  // Vendor and product name are joined and searched by case-sensitive substring.
  std::string firmware = Read(root / "sys/class/dmi/id/sys_vendor") + Read(root / "sys/class/dmi/id/product_name");
  if (Has(firmware, "QEMU") || Has(firmware, "KVM")) return {"kvm", "guest"};
  if (Has(firmware, "VMware")) return {"vmware", "guest"};
  if (Has(firmware, "VirtualBox") || Has(firmware, "innotek")) return {"vbox", "guest"};
  // Hyper-V needs both strings.
  if (Has(firmware, "Microsoft Corporation") && Has(firmware, "Virtual Machine")) return {"hyperv", "guest"};
  if (Has(firmware, "Xen")) return {"xen", "guest"};

  // Modules are checked only after every guest mark, so they can only yield a host role.
  std::string modules = Read(root / "proc/modules");
  if (HasModule(modules, "kvm")) return {"kvm", "host"};
  if (HasModule(modules, "vboxdrv")) return {"vbox", "host"};
  return {};
}

}  // namespace misc
