#include "net/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <mutex>
#include <thread>

namespace net {

asio::io_context& Io() {
  // Never destroyed: the detached io threads may still wait inside it while the process exits.
  static auto* io = new asio::io_context;
  return *io;
}

void StartIoThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    static auto guard = asio::make_work_guard(Io());
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) std::thread([] { Io().run(); }).detach();
  });
}

asio::thread_pool& BlockingPool() {
  static asio::thread_pool pool(4);
  return pool;
}

}  // namespace net
