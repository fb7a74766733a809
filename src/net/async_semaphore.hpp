#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>

namespace net {

// At most `slots` holders at once. A caller that finds none free waits, in the order it came,
// without holding a thread, and resumes on its own executor. Any thread may acquire, release or
// close.
class AsyncSemaphore {
 public:
  AsyncSemaphore(boost::asio::any_io_executor executor, std::size_t slots);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // True once a slot is taken; false, at once and for good, after Close.
  boost::asio::awaitable<bool> Acquire();
  void Release();
  // Ends every wait of Acquire, and those to come, as their owner has to stop.
  void Close();

  // Releases the slot it was made for when it goes out of scope.
  class Held {
   public:
    explicit Held(AsyncSemaphore& semaphore) : semaphore_(semaphore) {}
    ~Held() { semaphore_.Release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    AsyncSemaphore& semaphore_;
  };

 private:
  // Each buffered value is a slot taken; a send that finds the buffer full waits for a receive.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> taken_;
};

}  // namespace net
