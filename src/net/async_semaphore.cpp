#include "net/async_semaphore.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net {

AsyncSemaphore::AsyncSemaphore(boost::asio::any_io_executor executor, std::size_t slots)
    : taken_(std::move(executor), slots) {}

boost::asio::awaitable<bool> AsyncSemaphore::Acquire() {
  auto [ec] = co_await taken_.async_send(boost::system::error_code{}, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

void AsyncSemaphore::Release() {
  taken_.try_receive([](boost::system::error_code) {});
}

void AsyncSemaphore::Close() {
  // Closing fails the sends to come but leaves those already waiting for room; cancelling ends them.
  taken_.close();
  taken_.cancel();
}

}  // namespace net
