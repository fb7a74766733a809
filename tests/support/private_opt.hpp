#pragma once

#include <linux/magic.h>
#include <sys/vfs.h>

#include <filesystem>

// Tests that write under /opt/morvane run under tests/support/with-private-opt, which mounts
// an empty tmpfs there; these refuse to touch the host's own directory.
namespace testsupport {

inline constexpr const char* kNotPrivateOpt = "run this test under tests/support/with-private-opt";

inline bool IsPrivateOpt() {
  struct statfs fs;
  return statfs("/opt/morvane", &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// Empties the private /opt/morvane; false, touching nothing, when it is not private.
inline bool EmptyPrivateOpt() {
  if (!IsPrivateOpt()) return false;
  for (const auto& entry : std::filesystem::directory_iterator("/opt/morvane")) std::filesystem::remove_all(entry);
  return true;
}

// An empty private /opt/morvane with the directories an installation has.
inline bool PrepareInstallTree() {
  if (!EmptyPrivateOpt()) return false;
  std::filesystem::create_directories("/opt/morvane/etc");
  std::filesystem::create_directories("/opt/morvane/extender/upgrades");
  return true;
}

}  // namespace testsupport
