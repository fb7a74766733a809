#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <string>

#include "component/extender/log_recorder.hpp"
#include "metrics/registry.hpp"
#include "net/runtime.hpp"
#include "program/io_watch.hpp"
#include "program/service_manager.hpp"
#include "support/notify_receiver.hpp"

namespace {

using namespace std::chrono_literals;

// The io threads as the process shows them, by their name.
std::ptrdiff_t IoThreads() {
  std::ptrdiff_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name == "morvane-io") ++n;
  }
  return n;
}

// Lag samples over a second so far.
std::uint64_t LagsOverASecond() {
  auto s = metrics::Process().Read();
  std::uint64_t n = 0;
  for (std::size_t b = 0; b < metrics::kLoopLagBuckets; ++b) {
    if (b == metrics::kLoopLagBounds.size() || metrics::kLoopLagBounds[b] > 1) n += s.loopLag[b];
  }
  return n;
}

// Every io thread held by a task of the test until it lets them go.
class IoThreadsHeld {
 public:
  IoThreadsHeld() : held_(IoThreads()) {
    // One task per thread: a thread held by one cannot take another, so each lands on its own.
    std::shared_future<void> released = release_.get_future().share();
    for (auto i = IoThreads(); i > 0; --i) {
      boost::asio::post(net::Io(), [this, released] {
        held_.count_down();
        released.wait();
      });
    }
    held_.wait();
  }
  ~IoThreadsHeld() { Release(); }
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::latch held_;
  std::promise<void> release_;
  bool released_ = false;
};

TEST(IoWatch, StalledIoThreadsStopTheWatchdogPingsShowInTheLagAndAreLogged) {
  auto& log = LogRecorder::Get();
  testsupport::NotifyReceiver manager;
  ::setenv("NOTIFY_SOCKET", manager.Address().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "400000", 1);
  program::ServiceManager();
  net::StartIoThreads();
  program::WatchIoThreads();

  auto first = manager.ReceiveWith("WATCHDOG=1", 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "WATCHDOG=1\nSTATUS=Starting\n");
  ASSERT_EQ(manager.ReceiveWith("WATCHDOG=1", 5s), "WATCHDOG=1\n") << "the state is sent again only when it changes";
  EXPECT_EQ(LagsOverASecond(), 0u);
  EXPECT_FALSE(log.Contains("[WARNING] The io threads stalled"));

  {
    IoThreadsHeld held;
    // What was sent before the last thread was taken is already queued.
    while (manager.Receive(0ms)) {
    }
    auto during = manager.Receive(2500ms);
    held.Release();
    EXPECT_FALSE(during) << *during;
  }
  EXPECT_TRUE(manager.ReceiveWith("WATCHDOG=1", 5s)) << "the pings resume";
  ASSERT_TRUE(log.WaitFor("[WARNING] The io threads stalled for ")) << log.All();
  EXPECT_TRUE(log.Contains("seconds: tasks held every one of them, and relays and keepalives waited\n")) << log.All();
  EXPECT_GE(LagsOverASecond(), 1u);

  program::ServiceManager().Ready();
  auto ready = manager.ReceiveWith("READY=1", 5s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, "READY=1\nSTATUS=Server connections up: 0 of 0; relays open: 0 (tcp 0, udp 0)\n");
}

}  // namespace
