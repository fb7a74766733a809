#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

// The process's one io_context, run by one thread per core, and the pool for blocking work.
namespace net {

namespace asio = boost::asio;

asio::io_context& Io();
// Starts the io threads once; later calls do nothing. They run until the process ends.
void StartIoThreads();
asio::thread_pool& BlockingPool();

// Runs `work` on the blocking pool and resumes the caller on its own executor with the result.
template <class F>
asio::awaitable<std::invoke_result_t<F>> OnBlockingPool(F work) {
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(BlockingPool(), asio::use_awaitable);
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    work();
    co_await asio::post(home, asio::use_awaitable);
  } else {
    auto result = work();
    co_await asio::post(home, asio::use_awaitable);
    co_return result;
  }
}

}  // namespace net
