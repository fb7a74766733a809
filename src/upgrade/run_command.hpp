#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "errors/error.hpp"

namespace upgrade {

struct CommandResult {
  std::string out;
  std::string err;
  // The exit status when it ended by itself, -1 when it never started or was killed.
  int exitCode = -1;
  // Why it did not start or end with status 0; none when it did.
  errors::Error runErr;
};

// Runs argv[0], found through PATH, with the arguments and no standard input, collecting its
// standard output and standard error apart. It runs in a process group of its own, and the whole
// group is killed when it outlives `limit`. Blocks until it ended or was killed and reaped.
CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace upgrade
