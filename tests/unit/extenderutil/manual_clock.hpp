#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <optional>

#include "extenderutil/supervisor_clock.hpp"

namespace supervisortest {

namespace asio = boost::asio;
using extenderutil::TimePoint;

// A clock that moves only when the test says so. Used from one thread: the test's, which
// also runs the io context.
class ManualClock final : public extenderutil::Clock {
 public:
  explicit ManualClock(TimePoint start) : start(start), now_(start) {}

  const TimePoint start;

  TimePoint Now() override { return now_; }
  long SecondsSinceStart() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now_ - start).count();
  }

  asio::awaitable<void> SleepUntil(TimePoint deadline) override {
    if (deadline <= now_) co_return;
    asio::steady_timer wake(co_await asio::this_coro::executor, TimePoint::max());
    sleeper s(sleepers_, deadline, wake);
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // The earliest deadline anyone sleeps until.
  std::optional<TimePoint> NextDeadline() const {
    std::optional<TimePoint> next;
    for (const auto& s : sleepers_) {
      if (!next || s.deadline < *next) next = s.deadline;
    }
    return next;
  }

  void AdvanceTo(TimePoint t) {
    now_ = t;
    for (auto& s : sleepers_) {
      if (s.deadline <= t) s.wake->cancel();
    }
  }

 private:
  struct entry {
    TimePoint deadline;
    asio::steady_timer* wake;
  };
  // Listed for as long as its sleep lasts, also when the sleep is abandoned.
  struct sleeper {
    sleeper(std::list<entry>& list, TimePoint deadline, asio::steady_timer& wake)
        : list(list), it(list.insert(list.end(), {deadline, &wake})) {}
    ~sleeper() { list.erase(it); }
    std::list<entry>& list;
    std::list<entry>::iterator it;
  };

  TimePoint now_;
  std::list<entry> sleepers_;
};

}  // namespace supervisortest
