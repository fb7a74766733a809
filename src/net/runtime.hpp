#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include "net/async_semaphore.hpp"

// The process's one io_context, run by one thread per core, and the pools for blocking work.
namespace net {

namespace asio = boost::asio;

asio::io_context& Io();
// Starts the io threads, and the lanes of the blocking pool before them, once; later calls do
// nothing. They run until the process ends. An exception that escapes a handler is logged and the
// thread runs on: one bad handler must not end every relay of the process.
void StartIoThreads();

// Blocking work goes to one of two lanes so that short calls (a file write, statvfs, a trim)
// never queue behind long ones (hashing or unpacking a package, generating a key).
enum class Lane { Short, Bulk };

// The threads of each lane, and how much work it takes at once, running and queued. A task on
// a pool's queue cannot be withdrawn, so work beyond that waits for a slot on its caller's
// executor (still cancellable, no thread held) in the order it came: the short lane's queue
// holds a few calls of milliseconds per thread, the bulk lane's one task of seconds per thread.
inline constexpr unsigned kShortLaneThreads = 4;
inline constexpr std::size_t kShortLaneSlots = 32;
inline constexpr unsigned kBulkLaneThreads = 2;
inline constexpr std::size_t kBulkLaneSlots = 4;

asio::thread_pool& BlockingPool(Lane lane = Lane::Short);
AsyncSemaphore& LaneSlots(Lane lane);

// Runs `work` on a pool thread of `lane` once the lane has a slot free, and resumes the caller
// on its own executor (its strand included) with the result, or with the exception `work` threw.
template <class F>
asio::awaitable<std::invoke_result_t<F>> OnBlockingPool(F work, Lane lane = Lane::Short) {
  using Result = std::invoke_result_t<F>;
  auto home = co_await asio::this_coro::executor;
  // Away from home the caller is no work of its executor's: an io_context run until it has none
  // left must not return meanwhile.
  auto awaited = asio::make_work_guard(home);
  AsyncSemaphore& slots = LaneSlots(lane);
  co_await slots.Acquire();
  std::optional<std::conditional_t<std::is_void_v<Result>, std::monostate, Result>> result;
  std::exception_ptr failure;
  {
    // Freed on the pool thread as soon as the work is done, not when the caller resumes.
    AsyncSemaphore::Held held(slots);
    // A completion runs on its handler's executor, so the hop must name the pool's as the
    // handler's; posting to the pool alone would come straight back to the caller's.
    co_await asio::post(asio::bind_executor(BlockingPool(lane), asio::use_awaitable));
    try {
      if constexpr (std::is_void_v<Result>) {
        work();
        result.emplace();
      } else {
        result.emplace(work());
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  if (failure) std::rethrow_exception(failure);
  if constexpr (std::is_void_v<Result>) {
    co_return;
  } else {
    co_return std::move(*result);
  }
}

}  // namespace net
