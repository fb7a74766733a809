#include "net/runtime.hpp"

#include <openssl/crypto.h>
#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <mutex>
#include <thread>

namespace net {
namespace {

// The process never shuts down in order: OpenSSL's exit-time clean-up would free locks that
// the detached io threads may still hold.
const bool openssl_without_atexit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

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
    for (unsigned i = 0; i < n; ++i) {
      std::thread([] {
        // By this name a look at the process (top -H, strace, /proc/<pid>/task) finds them.
        pthread_setname_np(pthread_self(), "morvane-io");
        Io().run();
      }).detach();
    }
  });
}

asio::thread_pool& BlockingPool() {
  // Never destroyed, like the io_context: exiting must not wait for blocking work in flight.
  static auto* pool = new asio::thread_pool(4);
  (void)openssl_without_atexit;
  return *pool;
}

}  // namespace net
