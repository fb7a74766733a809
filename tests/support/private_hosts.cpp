#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>

#include <string_view>

#include "support/private_hosts.hpp"

namespace {

constexpr std::string_view kHosts =
    "127.0.0.1 localhost\n"
    "127.0.0.2 multi.test\n"
    "127.0.0.1 multi.test\n"
    "127.0.0.1 example.test sub.example.test badexample.test\n";

bool privateHosts = false;

// Before main, while the process has one thread: a private mount namespace whose /etc/hosts
// gives the test names their addresses. Without the rights for it the tests that need it skip.
[[gnu::constructor]] void UsePrivateHosts() {
  char path[] = "/tmp/extender-test-hosts-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return;
  bool written = write(fd, kHosts.data(), kHosts.size()) == static_cast<ssize_t>(kHosts.size());
  close(fd);
  if (written && unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
      mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0) {
    privateHosts = true;
  }
  unlink(path);
}

}  // namespace

bool HasPrivateHosts() { return privateHosts; }
