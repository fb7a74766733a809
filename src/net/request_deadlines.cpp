#include "net/request_deadlines.hpp"

#include <iterator>
#include <vector>

namespace net {

RequestDeadlines::Handle RequestDeadlines::Add(const asio::any_io_executor& executor, Clock::time_point at,
                                               std::function<void()> expire) {
  std::lock_guard lock(m_);
  if (!timer_) timer_.emplace(executor);
  // Mostly at the end: a request that waited for a connection slot may go before others.
  auto place = waiting_.end();
  while (place != waiting_.begin() && std::prev(place)->at > at) --place;
  auto entry = waiting_.insert(place, Entry{at, std::move(expire)});
  if (!armedFor_ || at < *armedFor_) Arm(at);
  return Handle(shared_from_this(), entry);
}

void RequestDeadlines::Drop(Entries::iterator entry) {
  std::function<void()> dropped;  // let go of once the lock is
  std::lock_guard lock(m_);
  dropped = std::move(entry->expire);
  // The timer stays set: when it strikes early it is set again for the next deadline.
  (entry->fired ? fired_ : waiting_).erase(entry);
}

void RequestDeadlines::Arm(Clock::time_point at) {
  armedFor_ = at;
  timer_->expires_at(at);
  timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->Fire();
  });
}

void RequestDeadlines::Fire() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(m_);
    armedFor_.reset();
    auto now = Clock::now();
    while (!waiting_.empty() && waiting_.front().at <= now) {
      auto first = waiting_.begin();
      first->fired = true;
      due.push_back(std::move(first->expire));
      fired_.splice(fired_.end(), waiting_, first);
    }
    if (!waiting_.empty()) Arm(waiting_.front().at);
  }
  for (auto& expire : due) expire();
}

}  // namespace net
