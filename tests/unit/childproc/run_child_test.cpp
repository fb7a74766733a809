/*
 * Runs real programs through childproc::RunToEnd, which blocks, and childproc::Run, an awaitable.
 * The tests check that output and error text are kept apart, that a failure gives exit code -1 or
 * a run error, which descriptors a child inherits, the cap on kept output, that the thread stays
 * free while a child runs, that the start happens on the short lane, and the time limit on output
 * held open after the program ends. A Command holds the program, its arguments, a time limit and a
 * flag asking for a PATH search.
 */
#include "childproc/run_child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/busy_pool.hpp"
#include "support/process_gone.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using childproc::Command;

TEST(RunChild, OutcomeOfAProgram) {
  struct Case {
    const char* label;
    Command command;
    std::string out;
    std::string err;
    int exitCode;
    std::string runErr;
  };
  // A non-zero status and a killing signal both end as run errors, the signal with exit code -1. A
  // program that cannot start also gives -1, and a bare name is found in PATH only when the fourth
  // field asks for it.
  const Case cases[] = {
      {"ends well", {"/bin/sh", {"-c", "echo fine"}}, "fine\n", "", 0, ""},
      {"outputs apart, status 3", {"/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}}, "out\n", "err\n", 3,
       "exit status 3"},
      {"killed by a signal", {"/bin/sh", {"-c", "kill -9 $$"}}, "", "", -1, "signal: Killed"},
      {"no standard input", {"/bin/cat", {}}, "", "", 0, ""},
      {"arguments go as they are, no shell", {"/bin/echo", {"$HOME", "a b", ";", "*"}}, "$HOME a b ; *\n", "", 0, ""},
      {"missing program", {"/nonexistent/tool", {}}, "", "", -1, "could not run /nonexistent/tool: No such file or directory"},
      {"a name is looked for in PATH on request", {"true", {}, 5s, true}, "", "", 0, ""},
      {"and only then", {"true", {}}, "", "", -1, "could not run true: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = childproc::RunToEnd(c.command);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.runErr.Message(), c.runErr);
  }
}

TEST(RunChild, OnlyTheStandardDescriptorsAreInherited) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 0);
  // test -e exits 0 only when the descriptor exists in the child, which is when runErr stays
  // empty.
  auto open = [](int fd) {
    Command probe{"/usr/bin/test", {"-e", "/proc/self/fd/" + std::to_string(fd)}};
    return !childproc::RunToEnd(probe).runErr;
  };
  EXPECT_TRUE(open(STDERR_FILENO));
  EXPECT_FALSE(open(leaked));
  ::close(leaked);
}

TEST(RunChild, OutputBeyondTheCapIsReadAndDropped) {
  // head writes about 3 MB, yet the run ends without error and keeps only the first MiB.
  auto result = childproc::RunToEnd({"/usr/bin/head", {"-c", "3000000", "/dev/zero"}});
  EXPECT_FALSE(result.runErr) << result.runErr.Message();
  EXPECT_EQ(result.out.size(), 1u << 20);
}

// With one thread for everything, a waiting child must leave it free for the rest.
TEST(RunChild, TheThreadServesOthersWhileAChildRuns) {
  asio::io_context io;
  bool ended = false;
  int ticks = 0;
  // Both coroutines share the one thread of io.run, so the ticker only advances if Run does not
  // block that thread while sleep lasts.
  auto running = asio::co_spawn(io, childproc::Run({"/bin/sleep", {"0.5"}}), asio::use_future);
  auto ticker = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io);
    while (running.wait_for(0s) != std::future_status::ready) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
      ++ticks;
    }
    ended = true;
  };
  asio::co_spawn(io, ticker(), asio::detached);
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(running.get().runErr);
  // Half a second at 10 ms a tick allows about 50 ticks. A thread held for the whole sleep would
  // give none, because the loop sees the future ready at once.
  EXPECT_GE(ticks, 20);
}

// Starting a child holds the starting thread until the child has loaded its program, so the
// short lane does it; the caller's thread waits for neither.
TEST(RunChild, TheChildIsStartedFromTheShortLane) {
  auto marker = std::filesystem::temp_directory_path() / ("childproc-started-" + std::to_string(::getpid()));
  // Keeps every thread of the short lane busy until Release, so the start cannot happen before
  // then.
  testsupport::BusyPool pool(net::Lane::Short);
  asio::io_context io;
  auto running = asio::co_spawn(io, childproc::Run({"/usr/bin/touch", {marker.string()}}), asio::use_future);
  // Runs until the run has ended: the caller waiting on the pool is work of the io_context's.
  std::thread runner([&io] { io.run(); });
  std::this_thread::sleep_for(200ms);
  // touch has not run after 200 ms, so the start waits for the short lane and not for the
  // io_context's thread.
  EXPECT_FALSE(std::filesystem::exists(marker)) << "started while the short lane was busy";
  pool.Release();
  runner.join();
  // If io.run had returned before the run ended, the future would still be pending here.
  ASSERT_EQ(running.wait_for(0s), std::future_status::ready) << "the io_context ran out of work meanwhile";
  EXPECT_FALSE(running.get().runErr);
  EXPECT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);
}

// A program that ends but leaves something running with its output open is done at the limit,
// not when that something ends; what is in its group is killed.
TEST(RunChild, WhatHoldsTheOutputAfterTheEndIsNotWaitedForBeyondTheLimit) {
  struct Case {
    const char* label;
    const char* start;
    bool killed;
  };
  const Case cases[] = {
      {"in its group", "/bin/sleep 30", true},
      {"in a session of its own", "/usr/bin/setsid /bin/sleep 30", false},
  };
  auto pidFile = std::filesystem::temp_directory_path() / ("childproc-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // $! is the PID of the background command; it is written to pidFile so the test can check on
    // that process afterwards.
    std::string script = "echo started; " + std::string(c.start) + " & echo $! > " + pidFile.string();
    auto start = std::chrono::steady_clock::now();
    auto result = childproc::RunToEnd({"/bin/sh", {"-c", script}, 1s});
    auto took = std::chrono::steady_clock::now() - start;
    // The shell ends at once, but the straggler keeps stdout open, so the run lasts until the 1 s
    // limit and ends well short of the 30 s sleep.
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(result.out, "started\n");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_FALSE(result.runErr) << result.runErr.Message();

    pid_t straggler = 0;
    ASSERT_TRUE(std::ifstream(pidFile) >> straggler);
    // Killing and reaping take time, so the check is repeated for up to two seconds.
    auto until = std::chrono::steady_clock::now() + 2s;
    while (!testsupport::ProcessGone(straggler) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(testsupport::ProcessGone(straggler), c.killed);
    ::kill(straggler, SIGKILL);
  }
  std::filesystem::remove(pidFile);
}

}  // namespace
