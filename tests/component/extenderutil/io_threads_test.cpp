/*
 * Checks that the supervisor started by extenderutil::Connect waits at least two seconds before
 * running a connection again after its run ended without error, using the process's real io
 * threads and steady clock. The factory hands out the same TwoRunConnection on every call. Its
 * first Run sleeps 20 ms and returns, and its second Run puts the first run's end time and its own
 * start time into a promise. The test then only waits on that promise. The mutex guards the run
 * count and the end time, which the two runs may touch from different io threads.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>

#include "extenderutil/connect.hpp"
#include "net/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple turns a cancelled or failed wait into a returned tuple instead of a thrown exception,
  // so the sleep just ends.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Up for a moment on its first run, then up for good on the second.
class TwoRunConnection final : public extenderutil::ClientConnection {
 public:
  std::promise<std::pair<Clock::time_point, Clock::time_point>> firstEndAndSecondStart;

  asio::awaitable<errors::Error> Run() override {
    int run;
    {
      std::lock_guard lock(m_);
      run = ++runs_;
      // firstEnd_ was set under this lock when run 1 returned, so by run 2 it holds that end time.
      // The promise is set on run 2 only, since a second set_value would throw.
      if (run == 2) firstEndAndSecondStart.set_value({firstEnd_, Clock::now()});
    }
    // A day-long sleep keeps the second run from ending, so no third run follows during the test.
    co_await Sleep(run == 1 ? Clock::duration(20ms) : Clock::duration(24h));
    std::lock_guard lock(m_);
    firstEnd_ = Clock::now();
    co_return errors::Error{};
  }
  void Fail() override {}
  asio::awaitable<void> StatusUpdate(std::string) override { co_return; }
  std::optional<haresolver::Cookie> GetSessionCookie() override { return std::nullopt; }
  void SetSessionCookie(std::optional<haresolver::Cookie>) override {}

 private:
  std::mutex m_;
  int runs_ = 0;
  Clock::time_point firstEnd_;
};

class OneConnectionFactory final : public extenderutil::ClientConnectionFactory {
 public:
  std::shared_ptr<TwoRunConnection> conn = std::make_shared<TwoRunConnection>();
  std::shared_ptr<extenderutil::ClientConnection> NewClientConnection(
      const std::string&, std::optional<haresolver::Cookie>) override {
    return conn;
  }
};

// The process's own io threads and clock: the instance task hands its end to the supervisor
// across threads, and the real wait follows.
TEST(SupervisorOnIoThreads, ReconnectsTwoSecondsAfterANormalEnd) {
  net::StartIoThreads();
  auto factory = std::make_shared<OneConnectionFactory>();
  auto times = factory->conn->firstEndAndSecondStart.get_future();

  extenderutil::Connect({{nullptr, 0s, factory, "extender-service"}});

  ASSERT_EQ(times.wait_for(30s), std::future_status::ready);
  auto [firstEnd, secondStart] = times.get();
  // Both times are taken inside Run itself, so the gap also includes scheduling delay and only a
  // lower bound is checked.
  EXPECT_GE(secondStart - firstEnd, 2s);
}

}  // namespace
