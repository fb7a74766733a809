#pragma once

#include <string>
#include <vector>

#include "support/process/run_process.hpp"

// The built agent as an installation lays it out, in a test's private /opt/morvane.
namespace devserver {

// `variant` is "extender" or "carrier".
inline std::vector<std::string> AgentCommand(const std::vector<std::string>& args,
                                             const std::string& variant = "extender") {
  std::vector<std::string> argv{MORVANE_BINARY_DIR "/tools/morvane-extender/morvane-" + variant};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The test's environment without the log settings, so that the agent logs as installed.
inline std::vector<std::string> AgentEnvironment() {
  return testsupport::EnvironmentWithout({"ZET_LOG_LEVEL=", "ZET_TRACE="});
}

}  // namespace devserver
