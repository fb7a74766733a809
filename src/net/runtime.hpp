#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>

// The process's one io_context, run by one thread per core, and the pools for blocking work.
namespace net {

namespace asio = boost::asio;

asio::io_context& Io();
// Starts the io threads once; later calls do nothing. They run until the process ends. An
// exception that escapes a handler is logged and the thread runs on: one bad handler must not end
// every relay of the process.
void StartIoThreads();

// Blocking work goes to one of two lanes so that short calls (a file write, statvfs, a trim)
// never queue behind long ones (hashing or unpacking a package, generating a key).
enum class Lane { Short, Bulk };
asio::thread_pool& BlockingPool(Lane lane = Lane::Short);

// Runs `work` on a pool thread of `lane` and resumes the caller on its own executor (its strand
// included) with the result, or with the exception `work` threw.
template <class F>
asio::awaitable<std::invoke_result_t<F>> OnBlockingPool(F work, Lane lane = Lane::Short) {
  using Result = std::invoke_result_t<F>;
  auto home = co_await asio::this_coro::executor;
  // A completion runs on its handler's executor, so the hop must name the pool's as the handler's;
  // posting to the pool alone would come straight back to the caller's.
  co_await asio::post(asio::bind_executor(BlockingPool(lane), asio::use_awaitable));
  std::exception_ptr failure;
  if constexpr (std::is_void_v<Result>) {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<Result> result;
    try {
      result.emplace(work());
    } catch (...) {
      failure = std::current_exception();
    }
    co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
}

}  // namespace net
