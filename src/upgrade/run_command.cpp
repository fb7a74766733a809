/*
 * Runs a command in its own process group, reading its standard output and standard error from two
 * pipes while a pidfd reports its exit, all in one poll loop bounded by a deadline. After the
 * spawn the parent closes its pipe write ends, so end of input comes when the child's side closes
 * them. A time-out, or a pipe left open after the exit, kills the whole group before the child is
 * reaped.
 */
#include "upgrade/run_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "textfmt/textfmt.hpp"
#include "upgrade/owned_fd.hpp"

extern char** environ;

namespace upgrade {

namespace {

// What a verification tool prints is short; more than this is dropped, not held.
constexpr std::size_t kMaxCaptured = 1 << 20;

struct Pipe {
  OwnedFd read;
  OwnedFd write;
};

errors::Error makePipe(Pipe& p) {
  int fds[2];
  // O_CLOEXEC keeps these ends out of the child; dup2 onto descriptors 1 and 2 makes copies
  // without the flag, so only those copies survive exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return textfmt::Errorf("pipe: %s", std::strerror(errno));
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return {};
}

// Reads what is there; false at end of input.
bool drainInto(int fd, std::string& into) {
  char buffer[4096];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  // An interrupted or would-block read keeps the pipe counted as open; any other error closes it
  // like end of input.
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  // Appends at most kMaxCaptured bytes in all but keeps reading, so the child never blocks on a
  // full pipe. Example: with 1048570 bytes captured, a 4096-byte read keeps 6 of them.
  into.append(buffer, std::min(static_cast<std::size_t>(n), kMaxCaptured - std::min(kMaxCaptured, into.size())));
  return true;
}

struct Spawned {
  pid_t pid = -1;
  errors::Error err;
};

Spawned spawnInGroup(const std::vector<std::string>& argv, int outFd, int errFd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so a tool that reads it gets end of input at once.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so a time-out also ends what it started; the caller's blocked signals
  // and ignored SIGPIPE are not the child's business.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group whose id is the child's pid, which lets RunCommand signal -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  Spawned s;
  int rc = ::posix_spawnp(&s.pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    s.pid = -1;
    s.err = textfmt::Errorf("could not run %s: %s", argv[0], std::strerror(rc));
  }
  return s;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  CommandResult result;
  Pipe out, err;
  if (auto e = makePipe(out)) return {{}, {}, -1, e};
  if (auto e = makePipe(err)) return {{}, {}, -1, e};
  auto [pid, spawnErr] = spawnInGroup(argv, out.write.get(), err.write.get());
  // The parent's copies must close here, or the read ends would never report end of input.
  out.write.reset();
  err.write.reset();
  if (spawnErr) return {{}, {}, -1, spawnErr};

  // glibc 2.36 declares pidfd_open without C linkage, so the call goes to the kernel directly.
  OwnedFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // Without a pidfd the exit cannot be polled for, so the group is killed and reaped; errno is
  // saved first because kill and waitpid may change it.
  if (exited.get() < 0) {
    int saved = errno;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {{}, {}, -1, textfmt::Errorf("could not watch %s: %s", argv[0], std::strerror(saved))};
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool outOpen = true, errOpen = true, ended = false;
  while (outOpen || errOpen || !ended) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // A negative descriptor makes poll skip that entry, so finished sources stop being watched.
    std::array<pollfd, 3> fds{{{outOpen ? out.read.get() : -1, POLLIN, 0},
                               {errOpen ? err.read.get() : -1, POLLIN, 0},
                               {ended ? -1 : exited.get(), POLLIN, 0}}};
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (fds[0].revents) outOpen = drainInto(out.read.get(), result.out);
    if (fds[1].revents) errOpen = drainInto(err.read.get(), result.err);
    if (fds[2].revents) ended = true;
  }
  bool timedOut = !ended;
  // A pipe still open after the exit means a descendant holds it, so the group is killed then as
  // well.
  if (timedOut || outOpen || errOpen) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    result.runErr = textfmt::Errorf("%s ran longer than %v and was killed", argv[0], limit);
  } else if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
    if (result.exitCode != 0) result.runErr = textfmt::Errorf("exit status %d", result.exitCode);
  } else {
    // Ended by a signal, which includes the SIGKILL above; exitCode stays -1.
    result.runErr = textfmt::Errorf("signal: %s", ::strsignal(WTERMSIG(status)));
  }
  return result;
}

}  // namespace upgrade
