#pragma once

#include <sys/types.h>

#include "childproc/run_child.hpp"

namespace childproc {

struct Spawned {
  pid_t pid = -1;
  errors::Error err;
};

// Starts the command in a process group of its own (its ID is the child's pid), standard input
// from /dev/null, standard output and error on `outFd` and `errFd`, the command's passFd as
// kPassedFd, every other descriptor closed, default signal mask and SIGPIPE.
Spawned SpawnInGroup(const Command& command, int outFd, int errFd);

}  // namespace childproc
