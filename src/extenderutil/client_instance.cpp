/*
 * Keeps the retry state of one supervised connection under a mutex, as the connection's own task
 * and the supervisor both update it. The supervisor calls markRunning before a Run, finish when it
 * ends and countFailure for failures outside Run, and it reads getNextRetry and errorCount to
 * schedule the instance or give it up.
 */
#include "extenderutil/client_instance.hpp"

#include <algorithm>

#include "logging/logging.hpp"
#include "textfmt/clip.hpp"

namespace extenderutil {

namespace {
constexpr unsigned kMaxDelaySec = 60;
}  // namespace

void clientInstance::markRunning() {
  std::lock_guard lock(m_);
  running_ = true;
}

void clientInstance::finish(const errors::Error& err, TimePoint now) {
  std::lock_guard lock(m_);
  // A made connection still ends on count 1, so it is tried again after 2 seconds.
  if (!err) {
    errorCount_ = 0;
    nextRetry_ = TimePoint{};
  }
  incErrorCountLocked(1, now);
  running_ = false;
}

void clientInstance::countFailure(TimePoint now) {
  std::lock_guard lock(m_);
  incErrorCountLocked(1, now);
}

TimePoint clientInstance::getNextRetry() {
  std::lock_guard lock(m_);
  return running_ ? TimePoint{} : nextRetry_;
}

unsigned clientInstance::errorCount() {
  std::lock_guard lock(m_);
  return errorCount_;
}

void clientInstance::incErrorCountLocked(unsigned n, TimePoint now) {
  errorCount_ += n;
  unsigned delay = 0;
  if (errorCount_ <= maxRetries) {
    // Count 1 waits 2 s, 5 waits 32 s, and 6 would be 64 but is held to 60; the shift is only
    // reached for counts up to 10, so it cannot overflow.
    delay = std::min(1u << errorCount_, kMaxDelaySec);
    logging::Infof("Waiting %d sec before reconnect attempt %d", delay, errorCount_);
  }
  nextRetry_ = now + std::chrono::seconds(delay);
}

std::shared_ptr<clientInstance> newClientInstance(ClientConnectionFactory& factory,
                                                  const std::string& identifier,
                                                  const std::optional<haresolver::Cookie>& cookie) {
  std::string cookieText = cookie ? cookie->String() : "";
  logging::Debugf("New client instance: appId '%s' cookie '%s'", textfmt::Clip(identifier), textfmt::Clip(cookieText));
  return std::make_shared<clientInstance>(identifier,
                                          factory.NewClientConnection(identifier, cookie));
}

}  // namespace extenderutil
