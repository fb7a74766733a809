/*
 * Starts a child with posix_spawn and has a collector thread copy its standard output and standard
 * error into result_ under m_, notifying cv_ after each chunk. Once both pipes reach end of file,
 * the collector reaps the child and sets ended_. Test threads wait on cv_ through WaitForErr and
 * Wait. Signal checks ended_ under the same lock that Collect holds while it reaps, so a kill
 * never reaches a reaped process number. Wait and the destructor join the collector before result_
 * is final or the object goes.
 */
#include "support/process/run_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

extern char** environ;

namespace testsupport {
namespace {

// The pointers point into `strings`, so that vector must outlive the result and must not grow. The
// trailing nullptr ends the list as posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::unique_ptr<Process> Process::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // When a pipe cannot be made, the process is marked ended with status -1 and no collector
  // thread, so Wait returns at once.
  std::unique_ptr<Process> process(new Process);
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    process->ended_ = true;
    return process;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    process->ended_ = true;
    return process;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard input reads end of file instead of sharing the test's.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // Asio opens sockets without close-on-exec: a child that kept a test server's listening
  // socket would still accept connections for it after the server is gone.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Copies, because data() on non-const strings gives the char* pointers that posix_spawn takes.
  std::vector<std::string> args = argv, vars = env;
  auto argp = pointers(args), envp = pointers(vars);
  // argp[0] is used as a path as given; posix_spawn does no PATH search.
  int spawned = posix_spawn(&process->pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write ends, so the child holds the only writers and read returns 0 once
  // it exits.
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    process->pid_ = -1;
    process->result_.err = "cannot start " + argv[0];
    process->ended_ = true;
    return process;
  }
  // The raw pointer stays valid because Wait and the destructor join this thread before the
  // Process goes.
  process->collector_ = std::thread([p = process.get(), out = outPipe[0], err = errPipe[0]] { p->Collect(out, err); });
  return process;
}

// Polls both pipes together, so a child that fills one pipe while the other is idle is never left
// blocked.
void Process::Collect(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        std::lock_guard lock(m_);
        (i == 0 ? result_.out : result_.err).append(buffer, static_cast<size_t>(got));
        cv_.notify_all();
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Reached with open pipes only when poll failed.
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  // Waits for the end without reaping, so that Signal never reaches a reused process number.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // The lock is held from the reap until ended_ is set, so Signal cannot send a kill in between.
  std::lock_guard lock(m_);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
  result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ended_ = true;
  cv_.notify_all();
}

Process::~Process() {
  // Joinable only when the child was started and Wait has not joined yet.
  if (collector_.joinable()) {
    Signal(SIGKILL);
    collector_.join();
  }
}

bool Process::WaitForErr(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  // ended_ also stops the wait, so a child that exits without writing `text` returns false at
  // once.
  cv_.wait_for(lock, timeout, [&] { return ended_ || result_.err.find(text) != std::string::npos; });
  return result_.err.find(text) != std::string::npos;
}

std::string Process::Err() const {
  std::lock_guard lock(m_);
  return result_.err;
}

void Process::Signal(int signal) {
  std::lock_guard lock(m_);
  // Once reaped, the number may belong to another process.
  if (pid_ > 0 && !ended_) kill(pid_, signal);
}

ProcessResult Process::Wait(std::chrono::milliseconds timeout) {
  bool timedOut;
  {
    std::unique_lock lock(m_);
    timedOut = !cv_.wait_for(lock, timeout, [&] { return ended_; });
  }
  // After the kill the pipes close, so the collector reaps and the join returns.
  if (timedOut) Signal(SIGKILL);
  if (collector_.joinable()) collector_.join();
  std::lock_guard lock(m_);
  result_.timedOut = timedOut;
  return result_;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout) {
  return Process::Start(argv, env)->Wait(timeout);
}

// Entries have the form NAME=value, and the prefix is matched against the whole entry, so "FOO"
// drops both FOO and FOOBAR.
std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& dropPrefixes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view var = *e;
    bool drop = false;
    for (const auto& prefix : dropPrefixes) drop = drop || var.starts_with(prefix);
    if (!drop) out.emplace_back(var);
  }
  return out;
}

}  // namespace testsupport
