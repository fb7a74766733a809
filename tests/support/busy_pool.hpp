#pragma once

#include <boost/asio/post.hpp>
#include <future>

#include "net/runtime.hpp"

namespace testsupport {

// Holds every thread of the blocking pool until released, so a test can see which work waits
// for the pool and which runs elsewhere.
class BusyPool {
 public:
  BusyPool() {
    // More blockers than the pool has threads: each thread takes one and stays, the rest queue.
    std::shared_future<void> released = release_.get_future().share();
    for (int i = 0; i < 64; ++i) boost::asio::post(net::BlockingPool(), [released] { released.wait(); });
  }
  ~BusyPool() { Release(); }
  BusyPool(const BusyPool&) = delete;
  BusyPool& operator=(const BusyPool&) = delete;

  void Release() {
    if (!done_) release_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> release_;
  bool done_ = false;
};

}  // namespace testsupport
