#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace https {

// Calls `expire` once `remaining` has passed, unless stopped first. The time is fixed at start:
// a renewed certificate file does not move it.
class ExpiryWatcher : public std::enable_shared_from_this<ExpiryWatcher> {
 public:
  ExpiryWatcher(boost::asio::any_io_executor executor, std::function<void()> expire);

  void Start(std::chrono::seconds remaining);
  // Any thread; safe to repeat.
  void Stop();
  bool Expired() const;

 private:
  boost::asio::steady_timer timer_;  // on a strand of its own
  std::function<void()> expire_;
  mutable std::mutex m_;
  bool expired_ = false;  // guarded by m_
};

}  // namespace https
