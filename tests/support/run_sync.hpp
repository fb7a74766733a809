#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "net/runtime.hpp"

namespace devserver {

// Runs a coroutine on the shared io threads and waits for its result, for test bodies.
template <class T>
T RunSync(boost::asio::awaitable<T> work) {
  net::StartIoThreads();
  return boost::asio::co_spawn(net::Io(), std::move(work), boost::asio::use_future).get();
}

}  // namespace devserver
