#include "timer/cancellable_timer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace timer {

namespace asio = boost::asio;

CancellableTimer::CancellableTimer(Token, std::chrono::steady_clock::duration d,
                                   asio::any_io_executor ex)
    : C(ex, 1), t_(ex, d) {}

std::shared_ptr<CancellableTimer> NewCancellableTimer(std::chrono::steady_clock::duration d,
                                                      asio::any_io_executor ex) {
  auto t = std::make_shared<CancellableTimer>(CancellableTimer::Token{}, d, ex);
  std::lock_guard lock(t->m_);
  t->t_.async_wait([t](boost::system::error_code ec) {
    // An aborted wait was stopped by Cancel, which has put false into C itself.
    if (ec != asio::error::operation_aborted) t->C.try_send(boost::system::error_code{}, true);
  });
  return t;
}

bool CancellableTimer::Cancel() {
  std::lock_guard lock(m_);
  if (stopped_) return false;
  stopped_ = true;
  // Nothing to cancel means the timer fired and its handler delivers true.
  if (t_.cancel() == 0) return false;
  C.try_send(boost::system::error_code{}, false);
  return true;
}

asio::awaitable<bool> CancellableTimer::Wait() {
  auto [ec, fired] = co_await C.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec && fired;
}

}  // namespace timer
