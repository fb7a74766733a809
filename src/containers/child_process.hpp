#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "errors/error.hpp"

namespace containers {

struct ChildResult {
  std::string out;
  std::string err;
  // Why it did not start or did not end with status 0 ("exit status 1", "signal: Killed", the
  // time limit); none when it did.
  errors::Error runErr;
};

// Runs the executable at `path` with `args`, no standard input and only the three standard
// descriptors, in a process group of its own, and awaits its end without holding a thread.
// Standard output and standard error are collected apart. The whole group is killed when it
// outlives `limit`.
boost::asio::awaitable<ChildResult> RunChild(std::string path, std::vector<std::string> args,
                                             std::chrono::steady_clock::duration limit);

}  // namespace containers
