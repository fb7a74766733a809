#pragma once

#include <linux/magic.h>
#include <sys/vfs.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process/run_process.hpp"

// The built agent as an installation lays it out, in a test's private /opt/morvane.
namespace devserver {

// Empties /opt/morvane and makes the directories an installation has. False when /opt/morvane
// is not the private tmpfs of tests/support/with-private-opt, which the host's must never be.
inline bool PrepareInstallTree() {
  struct statfs fs;
  if (statfs("/opt/morvane", &fs) != 0 || fs.f_type != TMPFS_MAGIC) return false;
  for (const auto& entry : std::filesystem::directory_iterator("/opt/morvane")) std::filesystem::remove_all(entry);
  std::filesystem::create_directories("/opt/morvane/etc");
  std::filesystem::create_directories("/opt/morvane/extender/upgrades");
  return true;
}

inline std::vector<std::string> AgentCommand(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {std::string(MORVANE_BINARY_DIR) + "/tools/morvane-extender/morvane-extender"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The test's environment without the log settings, so that the agent logs as installed.
inline std::vector<std::string> AgentEnvironment() {
  return testsupport::EnvironmentWithout({"ZET_LOG_LEVEL=", "ZET_TRACE="});
}

}  // namespace devserver
