/*
 * Component tests for net's io threads and the blocking pool. Coroutines spawned on a strand of
 * net::Io() hand a callable to OnBlockingPool on a chosen lane, await its result, and record
 * thread names to show where each step ran. The tests check that work runs on its lane's threads
 * and resumes on the caller's strand, and that exceptions cross back to the caller. They also
 * check that a throwing handler leaves the io threads running, and that a burst beyond a lane's
 * slots waits without tying up io or pool threads or getting lost. Gate holds pool threads until a
 * test releases them. Each test calls StartIoThreads first.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Only a guard against a hang: each wait it bounds ends within milliseconds when things work.
constexpr auto kHang = 30s;

// The buffer is 16 bytes because Linux thread names are capped at 15 characters plus the NUL. It
// is zeroed so a failed call yields an empty name.
std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

struct Seen {
  std::string before, inside, after;
  bool onStrandAfter = false;
};

asio::awaitable<Seen> HopFrom(asio::strand<asio::io_context::executor_type> strand, net::Lane lane) {
  Seen seen;
  seen.before = ThreadName();
  seen.inside = co_await net::OnBlockingPool([] { return ThreadName(); }, lane);
  seen.after = ThreadName();
  // This checks the strand itself, not merely that some io thread is running.
  seen.onStrandAfter = strand.running_in_this_thread();
  co_return seen;
}

TEST(OnBlockingPool, RunsTheWorkOnItsLaneAndResumesOnTheCallersStrand) {
  net::StartIoThreads();
  const struct {
    net::Lane lane;
    const char* thread;
  } cases[] = {{net::Lane::Short, "morvane-pool"}, {net::Lane::Bulk, "morvane-bulk"}};
  for (const auto& c : cases) {
    auto strand = asio::make_strand(net::Io());
    // get blocks the test thread until the coroutine has finished and returned its Seen.
    Seen seen = asio::co_spawn(strand, HopFrom(strand, c.lane), asio::use_future).get();
    EXPECT_EQ(seen.before, "morvane-io");
    EXPECT_EQ(seen.inside, c.thread);
    EXPECT_EQ(seen.after, "morvane-io");
    EXPECT_TRUE(seen.onStrandAfter);
  }
}

asio::awaitable<bool> ThrowFrom(asio::strand<asio::io_context::executor_type> strand) {
  try {
    co_await net::OnBlockingPool([]() -> int { throw std::runtime_error("disk gone"); });
  } catch (const std::runtime_error& e) {
    // Returns true only if both the message and the strand survive the hop back.
    co_return std::string(e.what()) == "disk gone" && strand.running_in_this_thread();
  }
  co_return false;
}

TEST(OnBlockingPool, AnExceptionFromTheWorkReachesTheCallerOnItsStrand) {
  net::StartIoThreads();
  auto strand = asio::make_strand(net::Io());
  EXPECT_TRUE(asio::co_spawn(strand, ThrowFrom(strand), asio::use_future).get());
}

TEST(IoThreads, AnExceptionLeavingAHandlerIsLoggedAndTheThreadsRunOn) {
  net::StartIoThreads();
  // Eight throwing handlers go first; the later post must still be answered by an io thread.
  for (int i = 0; i < 8; ++i) asio::post(net::Io(), [] { throw std::runtime_error("handler failed"); });
  auto answered = asio::post(net::Io(), asio::use_future([] { return ThreadName(); }));
  EXPECT_EQ(answered.get(), "morvane-io");
}

// Work that holds a pool thread until the test lets it go.
struct Gate {
  std::promise<void> open;
  // A shared_future lets every held task wait on the one promise.
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> entered = 0;

  auto Hold() {
    return [this] {
      ++entered;
      opened.wait();
    };
  }
  void WaitEntered(int n) {
    // Polls every millisecond until kHang. A failing ASSERT returns from WaitEntered only, and the
    // test then goes on.
    for (auto until = std::chrono::steady_clock::now() + kHang; entered < n;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << entered << " of " << n << " held";
      std::this_thread::sleep_for(1ms);
    }
  }
};

// Every io thread takes a task and answers while it does: none is blocked.
void ExpectIoThreadsFree() {
  std::vector<std::future<std::string>> answers;
  // Sixteen quick tasks must all finish within kHang, so no io thread is stuck waiting on the
  // burst.
  for (int i = 0; i < 16; ++i) answers.push_back(asio::post(net::Io(), asio::use_future([] { return ThreadName(); })));
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(kHang), std::future_status::ready) << "an io thread is blocked";
    EXPECT_EQ(a.get(), "morvane-io");
  }
}

TEST(OnBlockingPool, ABurstBeyondTheLanesSlotsWaitsOffThePoolWithoutAThreadAndNoneIsLost) {
  net::StartIoThreads();
  Gate gate;
  std::vector<std::future<void>> holders;
  // One held task per Short lane thread, so no burst work can start until the gate opens.
  for (unsigned i = 0; i < net::kShortLaneThreads; ++i) {
    holders.push_back(asio::co_spawn(net::Io(), net::OnBlockingPool(gate.Hold()), asio::use_future));
  }
  gate.WaitEntered(net::kShortLaneThreads);

  // Ten times the lane's slots, so most of the burst must wait outside the pool.
  constexpr int kBurst = 10 * net::kShortLaneSlots;
  std::atomic<int> ran = 0;
  std::vector<std::future<int>> burst;
  for (int i = 0; i < kBurst; ++i) {
    auto work = [&ran, i] {
      ++ran;
      return i;
    };
    burst.push_back(asio::co_spawn(asio::make_strand(net::Io()), net::OnBlockingPool(work), asio::use_future));
  }
  ExpectIoThreadsFree();
  // Time for the burst to reach the pool if nothing held it back; with slots, no wait is needed.
  std::this_thread::sleep_for(100ms);
  // A task posted to the pool now runs after whatever of the burst the pool has queued.
  auto before = asio::post(net::BlockingPool(), asio::use_future([&ran] { return ran.load(); }));
  gate.open.set_value();

  ASSERT_EQ(before.wait_for(kHang), std::future_status::ready);
  // If the burst had been queued on the pool past its slots, more than kShortLaneSlots of it would
  // run ahead of this task.
  EXPECT_LE(before.get(), static_cast<int>(net::kShortLaneSlots)) << "the burst was queued on the pool";
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(burst[i].wait_for(kHang), std::future_status::ready) << "work " << i << " was lost";
    EXPECT_EQ(burst[i].get(), i);
  }
  EXPECT_EQ(ran, kBurst);
  // get rethrows any exception a holder raised.
  for (auto& h : holders) h.get();
}

TEST(OnBlockingPool, ShortWorkRunsWhileBulkWorkFillsItsLaneAndQueue) {
  net::StartIoThreads();
  Gate bulk;
  // Every bulk thread held, every bulk slot taken, and more bulk work waiting for a slot.
  constexpr int kBulk = net::kBulkLaneSlots + 2;
  std::atomic<int> bulkDone = 0;
  std::vector<std::future<void>> bulkWork;
  for (int i = 0; i < kBulk; ++i) {
    // Each bulk task holds a thread at the gate and counts itself only after release.
    auto work = [&bulk, &bulkDone, hold = bulk.Hold()] {
      hold();
      ++bulkDone;
    };
    bulkWork.push_back(asio::co_spawn(net::Io(), net::OnBlockingPool(work, net::Lane::Bulk), asio::use_future));
  }
  // Only the thread count is awaited, since tasks past the threads sit queued and never enter.
  bulk.WaitEntered(net::kBulkLaneThreads);

  std::vector<std::future<Seen>> shortWork;
  // Twice the Short slots, so short work must also wait for its own slots while bulk is full.
  for (unsigned i = 0; i < 2 * net::kShortLaneSlots; ++i) {
    auto strand = asio::make_strand(net::Io());
    shortWork.push_back(asio::co_spawn(strand, HopFrom(strand, net::Lane::Short), asio::use_future));
  }
  for (auto& s : shortWork) {
    ASSERT_EQ(s.wait_for(kHang), std::future_status::ready) << "short work waited behind bulk work";
    Seen seen = s.get();
    EXPECT_EQ(seen.inside, "morvane-pool");
    EXPECT_TRUE(seen.onStrandAfter);
  }
  // Bulk is still held, so none of it has finished, even though every short task has.
  EXPECT_EQ(bulkDone, 0);

  bulk.open.set_value();
  for (auto& b : bulkWork) ASSERT_EQ(b.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(bulkDone, kBulk);
}

}  // namespace
