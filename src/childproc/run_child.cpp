#include "childproc/run_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstring>

#include "childproc/spawn.hpp"
#include "net/runtime.hpp"
#include "textfmt/textfmt.hpp"

namespace childproc {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator&&;
using Descriptor = asio::posix::stream_descriptor;

// Outside programs print an ID, a verdict or a short table; more than this is dropped, not held.
constexpr std::size_t kMaxChildCapture = 1 << 20;

errors::Error openChildPipe(int (&fds)[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return textfmt::Errorf("pipe: %s", std::strerror(errno));
  return {};
}

// What the branches of one run share; they all run on one strand.
struct ChildWatch {
  pid_t pid = -1;
  Descriptor out;
  Descriptor err;
  Descriptor exited;  // the child's pidfd, readable once it has ended
  asio::steady_timer deadline;
  int running = 3;  // output pipes and the child itself
  bool ended = false;
  bool timedOut = false;
  bool stopReading = false;

  // The last of the three to finish stops the clock.
  void done() {
    if (--running == 0) deadline.cancel();
  }
};

asio::awaitable<void> collectChildOutput(ChildWatch& w, Descriptor& from, std::string& into) {
  char buffer[4096];
  while (!w.stopReading) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    into.append(buffer, std::min(n, kMaxChildCapture - std::min(kMaxChildCapture, into.size())));
  }
  w.done();
}

asio::awaitable<void> awaitChildExit(ChildWatch& w) {
  co_await w.exited.async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
  w.ended = true;
  w.done();
}

// Until the child has been reaped its pid, and so its group's ID, cannot be reused: the kill
// reaches only what the child started. A child that ended leaving its output open to something
// it started (in its group or not) is not waited for beyond the limit either.
asio::awaitable<void> killChildAtDeadline(ChildWatch& w) {
  auto [ec] = co_await w.deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec || w.running == 0) co_return;
  w.timedOut = !w.ended;
  ::kill(-w.pid, SIGKILL);
  w.stopReading = true;
  w.out.cancel();
  w.err.cancel();
}

// A killed child that cannot be watched through a pidfd, reaped without blocking the thread.
asio::awaitable<void> reapKilledChild(pid_t pid) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (true) {
    pid_t reaped = ::waitpid(pid, nullptr, WNOHANG);
    if (reaped != 0 && !(reaped < 0 && errno == EINTR)) co_return;
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Starting a child stops the calling thread until the child has loaded its program, so an
// io thread hands that to the short lane; a caller that may block (`spawnHere`) starts it itself.
asio::awaitable<Result> runOnStrand(Command command, bool spawnHere) {
  auto ex = co_await asio::this_coro::executor;
  int outPipe[2], errPipe[2];
  if (auto e = openChildPipe(outPipe)) co_return Result{{}, {}, -1, e};
  Descriptor outRead(ex, outPipe[0]);
  if (auto e = openChildPipe(errPipe)) {
    ::close(outPipe[1]);
    co_return Result{{}, {}, -1, e};
  }
  Descriptor errRead(ex, errPipe[0]);
  auto spawn = [&command, out = outPipe[1], err = errPipe[1]] { return SpawnInGroup(command, out, err); };
  Spawned spawned;
  if (spawnHere) {
    spawned = spawn();
  } else {
    spawned = co_await net::OnBlockingPool(spawn);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (spawned.err) co_return Result{{}, {}, -1, spawned.err};
  pid_t pid = spawned.pid;

  // glibc 2.36 declares pidfd_open without C linkage, so the call goes to the kernel directly.
  // A pidfd is close-on-exec by itself.
  int exitFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (exitFd < 0) {
    int saved = errno;
    ::kill(-pid, SIGKILL);
    auto reaping = reapKilledChild(pid);
    co_await std::move(reaping);
    co_return Result{{}, {}, -1, textfmt::Errorf("could not watch %s: %s", command.program, std::strerror(saved))};
  }
  ChildWatch w{pid, std::move(outRead), std::move(errRead), Descriptor(ex, exitFd),
               asio::steady_timer(ex, command.limit)};
  Result result;
  auto running = collectChildOutput(w, w.out, result.out) && collectChildOutput(w, w.err, result.err) &&
                 awaitChildExit(w) && killChildAtDeadline(w);
  co_await std::move(running);

  // A zombie by now (its pidfd read ready), so this returns at once.
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (w.timedOut) {
    result.runErr = textfmt::Errorf("%s ran longer than %v and was killed", command.program, command.limit);
  } else if (reaped <= 0) {
    result.runErr = textfmt::Errorf("%s: exit status lost: %s", command.program, std::strerror(errno));
  } else if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
    if (result.exitCode != 0) result.runErr = textfmt::Errorf("exit status %d", result.exitCode);
  } else if (WIFSIGNALED(status)) {
    result.runErr = textfmt::Errorf("signal: %s", ::strsignal(WTERMSIG(status)));
  }
  co_return result;
}

}  // namespace

asio::awaitable<Result> Run(Command command) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto run = runOnStrand(std::move(command), false);
  co_return co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
}

Result RunToEnd(Command command) {
  asio::io_context io;
  auto running = asio::co_spawn(io, runOnStrand(std::move(command), true), asio::use_future);
  io.run();
  return running.get();
}

}  // namespace childproc
