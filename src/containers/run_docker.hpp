#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "errors/error.hpp"

namespace containers {

// How the agent reaches the container runtime; copied from the relay client's settings.
struct RuntimeSettings {
  bool IsPodman = false;
  bool EnablePodmanDebugLogs = false;
  std::string DockerBinaryPath;
  // A runtime command that runs longer is killed with its process group, and its dial fails.
  std::chrono::steady_clock::duration CommandLimit = std::chrono::minutes(5);
  // Between the attempts to read a new container's port.
  std::chrono::steady_clock::duration PortRetryPause = std::chrono::seconds(1);
};

struct DockerOutput {
  errors::Error err;
  std::string out;
  std::string errText;  // the runtime's standard error
};

// Runs one runtime command. A failure is an error only when `mustSucceed`; otherwise it is
// logged and the output is empty. The error of a failed command is the run error (such as the
// exit status), never the runtime's message.
boost::asio::awaitable<DockerOutput> runDocker(RuntimeSettings settings, bool mustSucceed,
                                               std::vector<std::string> args);

}  // namespace containers
