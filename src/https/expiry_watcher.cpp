/*
 * Arms one timer on a strand of its own and, when it fires uncancelled, sets the expired flag
 * before calling the callback.
 */
#include "https/expiry_watcher.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace https {
namespace {

// Far enough for any certificate, near enough for the clock's range.
constexpr auto kLongestWait = std::chrono::hours(24 * 365 * 100);

}  // namespace

ExpiryWatcher::ExpiryWatcher(boost::asio::any_io_executor executor, std::function<void()> expire)
    : timer_(boost::asio::make_strand(executor)), expire_(std::move(expire)) {}

void ExpiryWatcher::Start(std::chrono::seconds remaining) {
  // Longer waits are clamped; a zero or negative wait fires at once.
  std::chrono::steady_clock::duration wait = std::min<std::chrono::seconds>(remaining, kLongestWait);
  // Start and Stop both post to the strand, so a later Stop runs after the wait is armed; the
  // captured pointer keeps the watcher alive meanwhile.
  boost::asio::post(timer_.get_executor(), [self = shared_from_this(), wait] {
    self->timer_.expires_after(wait);
    self->timer_.async_wait([self](boost::system::error_code ec) {
      if (ec) return;
      {
        std::lock_guard lock(self->m_);
        self->expired_ = true;
      }
      self->expire_();
    });
  });
}

void ExpiryWatcher::Stop() {
  boost::asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

bool ExpiryWatcher::Expired() const {
  std::lock_guard lock(m_);
  return expired_;
}

}  // namespace https
