#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, 128 plus the signal number, or -1 when it did not start
  bool timedOut = false;
};

// Runs `argv` with `env` as its whole environment and no standard input, collecting standard
// output and standard error apart. Kills it when it runs longer than `timeout`.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout);

// The environment of this process without the variables that start with one of `dropPrefixes`.
std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& dropPrefixes);

}  // namespace testsupport
