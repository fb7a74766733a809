#include "childproc/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

#include "textfmt/textfmt.hpp"

extern char** environ;

namespace childproc {

Spawned SpawnInGroup(const Command& command, int outFd, int errFd) {
  std::vector<char*> argv{const_cast<char*>(command.program.c_str())};
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  int keep = STDERR_FILENO;
  if (command.passFd >= 0) posix_spawn_file_actions_adddup2(&actions, command.passFd, keep = kPassedFd);
  // Relay sockets and whatever else the agent has open stay with the agent, close-on-exec or not.
  posix_spawn_file_actions_addclosefrom_np(&actions, keep + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that a time-out also ends what it started; the caller's blocked
  // signals and ignored SIGPIPE are not the child's business.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  Spawned s;
  auto spawn = command.searchPath ? ::posix_spawnp : ::posix_spawn;
  int rc = spawn(&s.pid, command.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    s.pid = -1;
    s.err = textfmt::Errorf("could not run %s: %s", command.program, std::strerror(rc));
  }
  return s;
}

}  // namespace childproc
