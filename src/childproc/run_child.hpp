#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "errors/error.hpp"

namespace childproc {

// The number a child knows the command's passFd by.
inline constexpr int kPassedFd = 3;

struct Command {
  // Run as given; with `searchPath`, a name without a slash is looked for in PATH.
  std::string program;
  std::vector<std::string> args;
  std::chrono::steady_clock::duration limit = std::chrono::minutes(5);
  bool searchPath = false;
  // Handed to the child as descriptor kPassedFd when set.
  int passFd = -1;
};

struct Result {
  // Each capped at 1 MiB; the rest is read and dropped.
  std::string out;
  std::string err;
  // The exit status when it ended by itself, -1 when it never started or was killed.
  int exitCode = -1;
  // Why it did not start or did not end with status 0 ("exit status 1", "signal: Killed", the
  // time limit); none when it did.
  errors::Error runErr;
};

// Runs the command with no standard input and only the three standard descriptors and passFd, in
// a process group of its own, and awaits its end on the caller's executor without holding a thread:
// the child's end and its output are descriptors that the io_context watches. The child is
// started from the blocking pool's short lane. Standard output and standard error are collected
// apart. When the limit passes before the child has ended and closed its output, the whole group
// is killed.
boost::asio::awaitable<Result> Run(Command command);

// The same for callers that are allowed to block (blocking-pool work): starts the child and
// runs the wait on an io_context of its own on the calling thread.
Result RunToEnd(Command command);

}  // namespace childproc
