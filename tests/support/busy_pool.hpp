#pragma once

#include <boost/asio/post.hpp>
#include <future>

#include "net/runtime.hpp"

namespace testsupport {

// Holds every thread of one lane of the blocking pool until released, so a test can see which
// work waits for that lane and which runs elsewhere.
class BusyPool {
 public:
  explicit BusyPool(net::Lane lane) {
    // More blockers than the lane has threads: each thread takes one and stays, the rest queue.
    // Posted straight to the pool, they take none of the lane's slots.
    std::shared_future<void> released = release_.get_future().share();
    for (int i = 0; i < 64; ++i) boost::asio::post(net::BlockingPool(lane), [released] { released.wait(); });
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
