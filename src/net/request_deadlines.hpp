#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace net {

namespace asio = boost::asio;

// The time limits of requests in flight, kept by one timer. A client's requests share one limit
// and so mostly run out in the order they began; a request that ends in time only leaves the
// list, where cancelling a timer of its own would cost a turn of another io thread.
class RequestDeadlines : public std::enable_shared_from_this<RequestDeadlines> {
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Clock::time_point at;
    std::function<void()> expire;
    bool fired = false;
  };
  using Entries = std::list<Entry>;

 public:
  // Ends its watch when it goes.
  class Handle {
   public:
    Handle(std::shared_ptr<RequestDeadlines> owner, Entries::iterator entry)
        : owner_(std::move(owner)), entry_(entry) {}
    Handle(Handle&&) noexcept = default;
    Handle& operator=(Handle&&) = delete;
    ~Handle() {
      if (owner_) owner_->Drop(entry_);
    }

   private:
    std::shared_ptr<RequestDeadlines> owner_;
    Entries::iterator entry_;
  };

  // Calls `expire` once `at` has passed, unless the handle is gone first. The timer runs on the
  // executor of the first watch.
  Handle Add(const asio::any_io_executor& executor, Clock::time_point at, std::function<void()> expire);

 private:
  void Drop(Entries::iterator entry);
  void Arm(Clock::time_point at);
  void Fire();

  std::mutex m_;
  Entries waiting_;  // by deadline; guarded by m_, as are the rest
  Entries fired_;    // expired, their handles not yet gone
  std::optional<asio::steady_timer> timer_;
  std::optional<Clock::time_point> armedFor_;
};

}  // namespace net
