#include "net/async_semaphore.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace net {

AsyncSemaphore::AsyncSemaphore(boost::asio::any_io_executor executor, std::size_t slots)
    : taken_(std::move(executor), slots) {}

boost::asio::awaitable<void> AsyncSemaphore::Acquire() {
  co_await taken_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
}

void AsyncSemaphore::Release() {
  taken_.try_receive([](boost::system::error_code) {});
}

}  // namespace net
