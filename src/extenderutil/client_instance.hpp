#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "extenderutil/client_connection.hpp"
#include "extenderutil/supervisor_clock.hpp"
#include "haresolver/resolver.hpp"

namespace extenderutil {

// Failures after the first attempt before an instance is given up.
inline constexpr unsigned maxRetries = 10;

// One service connection of a supervisor with its retry state.
class clientInstance {
 public:
  clientInstance(std::string serviceIdentifier, std::shared_ptr<ClientConnection> conn)
      : serviceIdentifier(std::move(serviceIdentifier)), conn(std::move(conn)) {}

  // The application identifier of the HA instance, or "1" without HA.
  const std::string serviceIdentifier;
  const std::shared_ptr<ClientConnection> conn;

  // Marks the instance as running; until finish() it has no next retry.
  void markRunning();
  // Records the end of a Run: a made connection (no error) starts the failure count afresh,
  // and either way the next attempt is one failure further down the back-off.
  void finish(const errors::Error& err, TimePoint now);
  // Counts one failure that happened outside Run.
  void countFailure(TimePoint now);

  // The zero time while running, else the time of the next attempt (zero for none).
  TimePoint getNextRetry();
  unsigned errorCount();

 private:
  // Adds n failures and schedules the next attempt: 2^count seconds, at most 60; nothing
  // is waited for once the count is past 10, as the instance is then given up.
  void incErrorCountLocked(unsigned n, TimePoint now);

  std::mutex m_;
  bool running_ = false;     // guarded by m_
  unsigned errorCount_ = 0;  // guarded by m_
  TimePoint nextRetry_{};    // guarded by m_; the zero time means none
};

// A fresh instance with the factory's connection for the identifier and cookie.
std::shared_ptr<clientInstance> newClientInstance(ClientConnectionFactory& factory,
                                                  const std::string& identifier,
                                                  const std::optional<haresolver::Cookie>& cookie);

}  // namespace extenderutil
