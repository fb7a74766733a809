/*
 * Tests timer::NewCancellableTimer. Its channel C delivers exactly one bool: true when the timer
 * fired, false when Cancel stopped it first. Cancel returns true only if it stopped a timer that
 * had not fired yet. Wait is a coroutine run on net::Io(), so the io threads have to be started
 * before any test.
 */
#include "timer/cancellable_timer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class CancellableTimerTest : public testing::Test {
 protected:
  void SetUp() override { net::StartIoThreads(); }

  // use_future turns the coroutine's result into a future that the test thread can block on.
  static std::future<bool> Receive(const std::shared_ptr<timer::CancellableTimer>& t) {
    return asio::co_spawn(net::Io(), t->Wait(), asio::use_future);
  }

  // True when C holds another value.
  static bool HasMore(timer::CancellableTimer& t) {
    // try_receive returns true if it took a value, and that value is thrown away.
    return t.C.try_receive([](boost::system::error_code, bool) {});
  }
};

TEST_F(CancellableTimerTest, CancelAfterFiringReturnsFalseAndTheReceiverGetsTrue) {
  auto t = timer::NewCancellableTimer(1ms);
  while (!t->C.ready()) std::this_thread::sleep_for(1ms);

  EXPECT_FALSE(t->Cancel());
  EXPECT_TRUE(Receive(t).get());
  EXPECT_FALSE(HasMore(*t));
}

TEST_F(CancellableTimerTest, CancelBeforeFiringWakesTheReceiverWithFalse) {
  auto t = timer::NewCancellableTimer(1h);
  auto received = Receive(t);
  ASSERT_EQ(received.wait_for(20ms), std::future_status::timeout);

  EXPECT_TRUE(t->Cancel());
  EXPECT_FALSE(received.get());
  EXPECT_FALSE(t->Cancel()) << "a stopped timer cannot be stopped again";
  EXPECT_FALSE(HasMore(*t));
}

TEST_F(CancellableTimerTest, ZeroDurationFires) {
  auto t = timer::NewCancellableTimer(0s);
  EXPECT_TRUE(Receive(t).get());
}

// Firing on an io thread and cancelling on this one race; whichever wins, C gets exactly one
// value and it agrees with what Cancel said.
TEST_F(CancellableTimerTest, RacingCancelAndFiringDeliverOneConsistentValue) {
  // Durations of 0–49 µs and sleeps of 0–36 µs change which side wins the race from one iteration
  // to the next.
  for (int i = 0; i < 2000; ++i) {
    auto t = timer::NewCancellableTimer(std::chrono::microseconds(i % 50));
    auto received = Receive(t);
    std::this_thread::sleep_for(std::chrono::microseconds(i % 37));
    bool stopped = t->Cancel();
    bool value = received.get();
    ASSERT_EQ(value, !stopped) << "iteration " << i;
    ASSERT_FALSE(HasMore(*t)) << "iteration " << i;
  }
}

}  // namespace
