/*
 * Runs an external program from asio coroutines, capturing standard output and standard error
 * through pipes and watching its end through a pidfd. runChildOnStrand opens both pipes, spawns
 * the child into a process group of its own, then awaits four branches together: two readers
 * draining the pipes, a waiter on the pidfd and a deadline that kills the group. The waiter
 * cancels the deadline when the child exits, so the kill happens only if the deadline comes first,
 * and the child is reaped with waitpid before its status becomes the result. RunChild moves this
 * work onto a fresh strand because the branches share the timer, the result and the timedOut flag.
 */
#include "containers/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "textfmt/textfmt.hpp"

extern char** environ;

namespace containers {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator&&;

// Runtime commands print a container ID or a short table; more than this is dropped, not held.
constexpr std::size_t kMaxChildCapture = 1 << 20;

struct ChildPipe {
  int read = -1;
  int write = -1;
};

// O_CLOEXEC on both ends keeps these descriptors out of any other program spawned meanwhile; the
// child gets its write end only through the dup2 below.
errors::Error openChildPipe(ChildPipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return textfmt::Errorf("pipe: %s", std::strerror(errno));
  p.read = fds[0];
  p.write = fds[1];
  return {};
}

struct SpawnedChild {
  pid_t pid = -1;
  errors::Error err;
};

// path serves both as argv[0] and as the file to run; posix_spawn does not search PATH.
SpawnedChild spawnChildInGroup(const std::string& path, const std::vector<std::string>& args, int outFd, int errFd) {
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so a program that reads it sees end of file at once.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  // Whatever the agent has open and did not mark close-on-exec stays with the agent.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // SIGPIPE goes back to its default action in the child, since an ignored disposition would
  // otherwise survive the exec.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child the leader of a new group whose ID equals its pid, which is what
  // kill(-pid) relies on later.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  SpawnedChild s;
  int rc = ::posix_spawn(&s.pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno, so rc is what strerror gets.
  if (rc != 0) {
    s.pid = -1;
    s.err = textfmt::Errorf("fork/exec %s: %s", path, std::strerror(rc));
  }
  return s;
}

asio::awaitable<void> collectChildOutput(asio::posix::stream_descriptor& from, std::string& into) {
  char buffer[4096];
  while (true) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Once 1 MiB is held the appended length becomes 0 but reading goes on, so the child never
    // blocks on a full pipe; a read error or end of file ends the branch.
    into.append(buffer, std::min(n, kMaxChildCapture - std::min(kMaxChildCapture, into.size())));
  }
}

// The child is a zombie once its pidfd reads ready, so its group cannot have been reused when
// the deadline kills it.
asio::awaitable<void> awaitChildExit(asio::posix::stream_descriptor& pidfd, asio::steady_timer& deadline) {
  co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
  deadline.cancel();
}

asio::awaitable<void> killChildAtDeadline(asio::steady_timer& deadline, pid_t pid, bool& timedOut) {
  auto [ec] = co_await deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  timedOut = true;
  ::kill(-pid, SIGKILL);
}

// Everything here runs on one strand: the branches below share the timer and the result.
asio::awaitable<ChildResult> runChildOnStrand(std::string path, std::vector<std::string> args,
                                              std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  ChildPipe out, err;
  if (auto e = openChildPipe(out)) co_return ChildResult{{}, {}, e};
  // Each read end is handed to a stream_descriptor, which closes it on destruction, so only write
  // ends need closing on the early returns.
  asio::posix::stream_descriptor outRead(ex, out.read);
  if (auto e = openChildPipe(err)) {
    ::close(out.write);
    co_return ChildResult{{}, {}, e};
  }
  asio::posix::stream_descriptor errRead(ex, err.read);
  auto spawned = spawnChildInGroup(path, args, out.write, err.write);
  ::close(out.write);
  ::close(err.write);
  if (spawned.err) co_return ChildResult{{}, {}, spawned.err};
  pid_t pid = spawned.pid;

  // glibc 2.36 declares pidfd_open without C linkage, so the call goes to the kernel directly.
  // A pidfd is close-on-exec by itself.
  int exitFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (exitFd < 0) {
    // errno is saved before kill and waitpid can overwrite it; the group is killed and reaped so
    // no zombie remains.
    int saved = errno;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    co_return ChildResult{{}, {}, textfmt::Errorf("could not watch %s: %s", path, std::strerror(saved))};
  }
  asio::posix::stream_descriptor exited(ex, exitFd);
  asio::steady_timer deadline(ex, limit);
  ChildResult result;
  bool timedOut = false;
  // The && operator waits for all four branches: normally both pipes reach end of file, the pidfd
  // becomes readable and the cancelled timer ends its branch with an error code.
  auto running = collectChildOutput(outRead, result.out) && collectChildOutput(errRead, result.err) &&
                 awaitChildExit(exited, deadline) && killChildAtDeadline(deadline, pid, timedOut);
  co_await std::move(running);

  int status = 0;
  // The pidfd only signalled the exit; this call reaps the child and reads its status, retrying
  // when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A timeout is reported ahead of the status, which would otherwise read as killed by a signal.
  if (timedOut) {
    result.runErr = textfmt::Errorf("%s ran longer than %v and was killed", path, limit);
  } else if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) result.runErr = textfmt::Errorf("exit status %d", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    result.runErr = textfmt::Errorf("signal: %s", ::strsignal(WTERMSIG(status)));
  }
  co_return result;
}

}  // namespace

asio::awaitable<ChildResult> RunChild(std::string path, std::vector<std::string> args,
                                      std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto run = runChildOnStrand(std::move(path), std::move(args), limit);
  co_return co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
}

}  // namespace containers
