#include "private_net.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Each try waits up to 3s, and there are 2 tries, so a silent server holds a lookup for seconds;
// the tests' sub-second bounds depend on their own limits ending lookups first.
constexpr std::string_view kResolvConf =
    "nameserver 127.0.0.1\n"
    "options timeout:3 attempts:2\n";

constexpr std::string_view kHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "127.0.0.3 hosts-file.test\n";

bool privateNameServer = false;

// Writes the content to a new temporary file and bind-mounts that file over the given path. The
// file is unlinked at once, and the mount keeps its contents reachable through that path; a short
// write or a failed mount returns false.
bool BindFile(std::string_view content, const char* over) {
  char path[] = "/tmp/resolver-test-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return false;
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  ok = ok && mount(path, over, nullptr, MS_BIND, nullptr) == 0;
  unlink(path);
  return ok;
}

// A new network namespace starts with loopback down. This reads the current flags of lo and sets
// them again with the up flag added.
bool LoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  close(fd);
  return ok;
}

// Before main, while the process has one thread. Without the rights for it the tests that
// need it skip.
[[gnu::constructor]] void UsePrivateNameServer() {
  // Without the rights to unshare, this returns at once and the flag stays false, so the tests
  // that need it skip.
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return;
  // Making / recursively private keeps the bind mounts below from reaching the parent namespace.
  // Every step must succeed for the flag to be set, and the && chain stops at the first failure.
  privateNameServer = mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && LoopbackUp() &&
                      BindFile(kResolvConf, "/etc/resolv.conf") && BindFile(kHosts, "/etc/hosts");
}

}  // namespace

bool HasPrivateNameServer() { return privateNameServer; }
