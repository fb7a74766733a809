#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>

#include "net/runtime.hpp"

namespace timer {

class CancellableTimer;

std::shared_ptr<CancellableTimer> NewCancellableTimer(
    std::chrono::steady_clock::duration d,
    boost::asio::any_io_executor ex = net::Io().get_executor());

// A one-shot timer whose channel receives exactly one value: true when the time ran out,
// false when Cancel came first.
class CancellableTimer {
 public:
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

  // Made only through NewCancellableTimer, which starts it.
  class Token {
    Token() = default;
    friend std::shared_ptr<CancellableTimer> NewCancellableTimer(
        std::chrono::steady_clock::duration, boost::asio::any_io_executor);
  };
  CancellableTimer(Token, std::chrono::steady_clock::duration d, boost::asio::any_io_executor ex);
  CancellableTimer(const CancellableTimer&) = delete;
  CancellableTimer& operator=(const CancellableTimer&) = delete;

  // Has room for one value, so neither firing nor cancelling ever waits for a receiver.
  Channel C;

  // False when the timer had already fired or been cancelled; then C gets (or got) its
  // value from that. True when this call stopped it; C then holds false.
  bool Cancel();

  // Receives the value of C.
  boost::asio::awaitable<bool> Wait();

 private:
  friend std::shared_ptr<CancellableTimer> NewCancellableTimer(std::chrono::steady_clock::duration,
                                                               boost::asio::any_io_executor);

  std::mutex m_;
  bool stopped_ = false;  // guarded by m_, as is every use of t_ after the start
  boost::asio::steady_timer t_;
};

}  // namespace timer
