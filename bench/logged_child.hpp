#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace benchsupport {

// Starts `argv` with `env` as its whole environment, no standard input and both outputs in `log`;
// it dies with this process. -1 when `log` cannot be opened.
pid_t StartLoggedChild(std::vector<std::string> argv, std::vector<std::string> env, const std::string& log);

}  // namespace benchsupport
