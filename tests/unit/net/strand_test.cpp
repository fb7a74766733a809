/*
 * Checks that net::NewStrand gives a strand that can run while the executor it was made from is
 * blocked, for three kinds of origin: two Asio strands and a NewStrand of the plain executor.
 */
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <thread>
#include <vector>

#include "net/strand.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A connection's strand is made from the listener's, a request's from the connection's: none may
// wait for the one it was made from.
TEST(StrandTest, ANewStrandRunsWhileTheStrandItCameFromIsBusy) {
  asio::io_context io;
  // Keeps both run calls from returning while nothing is queued; resetting it lets them finish so
  // the joins end.
  auto guard = asio::make_work_guard(io);
  // Two threads are needed: one is held by the blocking handler, so the other must stay free to
  // run the new strand's work.
  std::thread first([&io] { io.run(); });
  std::thread second([&io] { io.run(); });
  asio::any_io_executor plain = io.get_executor();
  const std::vector<asio::any_io_executor> origins = {asio::make_strand(io.get_executor()), asio::make_strand(plain),
                                                      net::NewStrand(plain)};
  for (const auto& origin : origins) {
    std::promise<void> held, release, ran;
    auto released = release.get_future().share();
    asio::post(origin, [&held, released] {
      held.set_value();
      released.wait();
    });
    held.get_future().wait();
    asio::post(net::NewStrand(origin), [&ran] { ran.set_value(); });
    auto done = ran.get_future();
    // The bounded wait turns a new strand queued behind its origin into a failure instead of a
    // hang; the origin is released afterwards either way.
    bool inTime = done.wait_for(5s) == std::future_status::ready;
    release.set_value();
    done.wait();
    EXPECT_TRUE(inTime);
  }
  guard.reset();
  first.join();
  second.join();
}

}  // namespace
