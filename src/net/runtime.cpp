#include "net/runtime.hpp"

#include <openssl/crypto.h>
#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>

#include "logging/logging.hpp"

namespace net {
namespace {

// The process never shuts down in order: OpenSSL's exit-time clean-up would free locks that
// the detached io threads may still hold.
const bool openssl_without_atexit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

void RunIo() {
  for (;;) {
    try {
      Io().run();
      return;
    } catch (const std::exception& e) {
      logging::Errorf("An io thread caught an exception that left a handler: %s", e.what());
    } catch (...) {
      logging::Errorf("An io thread caught an exception that left a handler");
    }
  }
}

// A pool whose threads carry `name`, so a look at the process (top -H, strace) tells the lanes
// apart. Each thread takes one naming task and holds it until all have one. The latch is shared:
// a thread may still be inside its wait when this returns, and one that wakes on a latch gone
// with the stack waits for ever.
asio::thread_pool* NamedPool(unsigned threads, const char* name) {
  auto* pool = new asio::thread_pool(threads);
  auto named = std::make_shared<std::latch>(threads);
  for (unsigned i = 0; i < threads; ++i) {
    asio::post(*pool, [named, name] {
      pthread_setname_np(pthread_self(), name);
      named->arrive_and_wait();
    });
  }
  named->wait();
  return pool;
}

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
    // Made here, not at their first use, which may be on an io thread: making a lane starts its
    // threads and waits until each has taken its name.
    for (Lane lane : {Lane::Short, Lane::Bulk}) LaneSlots(lane);
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      std::thread([] {
        // By this name a look at the process (top -H, strace, /proc/<pid>/task) finds them.
        pthread_setname_np(pthread_self(), "morvane-io");
        RunIo();
      }).detach();
    }
  });
}

asio::thread_pool& BlockingPool(Lane lane) {
  // Never destroyed, like the io_context: exiting must not wait for blocking work in flight.
  static auto* shortLane = NamedPool(kShortLaneThreads, "morvane-pool");
  static auto* bulkLane = NamedPool(kBulkLaneThreads, "morvane-bulk");
  (void)openssl_without_atexit;
  return lane == Lane::Bulk ? *bulkLane : *shortLane;
}

AsyncSemaphore& LaneSlots(Lane lane) {
  static auto* shortSlots = new AsyncSemaphore(BlockingPool(Lane::Short).get_executor(), kShortLaneSlots);
  static auto* bulkSlots = new AsyncSemaphore(BlockingPool(Lane::Bulk).get_executor(), kBulkLaneSlots);
  return lane == Lane::Bulk ? *bulkSlots : *shortSlots;
}

}  // namespace net
