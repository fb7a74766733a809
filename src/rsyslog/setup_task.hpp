#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "errors/error.hpp"
#include "rsyslog/events.hpp"
#include "rsyslog/setup.hpp"

namespace rsyslog {

// The signals of finished set-up tasks, awaited by Setup for a bounded time.
class Completion {
 public:
  void Signal();
  // True when `count` signals have arrived within `timeout`.
  bool WaitFor(int count, std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  int signals_ = 0;
};

using Dialer = std::function<errors::Result<std::shared_ptr<syslogconn::Writer>>()>;

// Dials until it succeeds, pausing between attempts; then stores the writer in `sink` and
// signals `done`.
void StartSetupTask(Sink sink, Dialer dial, std::shared_ptr<Completion> done, const SetupTiming& timing);

}  // namespace rsyslog
