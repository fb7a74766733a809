#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>
#include <string>

#include "net/runtime.hpp"

namespace {

namespace asio = boost::asio;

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
  for (int i = 0; i < 8; ++i) asio::post(net::Io(), [] { throw std::runtime_error("handler failed"); });
  auto answered = asio::post(net::Io(), asio::use_future([] { return ThreadName(); }));
  EXPECT_EQ(answered.get(), "morvane-io");
}

}  // namespace
