#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace wstransport {

// A lock for coroutines that run on one strand: a waiter suspends, the thread goes on. The
// channel holds the one token; taking it locks, putting it back unlocks.
class AsyncLock {
 public:
  explicit AsyncLock(const boost::asio::any_io_executor& strand) : token_(strand, 1) { Unlock(); }

  boost::asio::awaitable<void> Lock() {
    co_await token_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  void Unlock() { token_.try_send(boost::system::error_code()); }

  // Unlocks when the holding scope ends.
  class Held {
   public:
    explicit Held(AsyncLock& lock) : lock_(lock) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { lock_.Unlock(); }

   private:
    AsyncLock& lock_;
  };

 private:
  boost::asio::experimental::channel<void(boost::system::error_code)> token_;
};

}  // namespace wstransport
