/*
 * Checks that net::RequestDeadlines fires a callback only while the Handle returned by Add is
 * still held, and fires each one at its own time whatever order they were added in.
 */
#include "net/request_deadlines.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Names = std::vector<std::string>;

TEST(RequestDeadlines, OnlyWatchesStillHeldExpireAndEachAtItsOwnTime) {
  boost::asio::io_context io;
  auto deadlines = std::make_shared<net::RequestDeadlines>();
  auto start = Clock::now();
  Names fired;
  auto watch = [&](std::chrono::milliseconds after, std::string name) {
    return deadlines->Add(io.get_executor(), start + after, [&fired, name] { fired.push_back(name); });
  };
  auto late = watch(2s, "late");
  // The optional lets this Handle be destroyed before its 50ms time; "gone" must then never fire,
  // although it was due first.
  std::optional<net::RequestDeadlines::Handle> gone;
  gone.emplace(watch(50ms, "gone"));
  // Added after a later one, and due before it.
  auto early = watch(150ms, "early");
  gone.reset();

  while (fired.empty()) io.run_one();
  EXPECT_EQ(fired, Names{"early"});
  EXPECT_GE(Clock::now(), start + 150ms);
  EXPECT_LT(Clock::now(), start + 2s);
  // run returns only when no work is left, so "late" has fired by then.
  io.run();
  EXPECT_EQ(fired, (Names{"early", "late"}));
  EXPECT_GE(Clock::now(), start + 2s);
}

}  // namespace
