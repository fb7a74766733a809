/*
 * Collects every line written to the Event sink so tests can check or wait for log text. Get
 * creates one recorder for the process on first call and registers it as that sink's writer. Send
 * appends under a mutex and wakes waiters, and Contains, WaitFor and All read under the same
 * mutex; Clear empties the list between tests.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rsyslog/events.hpp"
#include "rsyslog/writer.hpp"

// The diagnostic log lines of the test binary, as the event sink receives them.
class LogRecorder : public rsyslog::PriorityWriter {
 public:
  // The function-local static runs the registration once, even if several threads call Get first;
  // the constructor is private, hence new instead of make_shared.
  static LogRecorder& Get() {
    static std::shared_ptr<LogRecorder> recorder = [] {
      auto r = std::shared_ptr<LogRecorder>(new LogRecorder);
      rsyslog::StoreWriter(rsyslog::Sink::Event, r);
      return r;
    }();
    return *recorder;
  }

  void Clear() {
    std::lock_guard lock(m_);
    lines_.clear();
  }
  bool Contains(std::string_view needle) {
    std::lock_guard lock(m_);
    return Has(needle);
  }
  // Returns false if no line contains the needle within the timeout; the predicate is checked
  // before waiting, so text already recorded returns at once.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return Has(needle); });
  }
  // Close does nothing and reports no error, so the recorder stays usable.
  errors::Error Close() override { return {}; }

  std::string All() {
    std::lock_guard lock(m_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

 protected:
  // The priority is ignored; only the text is kept.
  errors::Error Send(int, std::string_view text) override {
    std::lock_guard lock(m_);
    lines_.emplace_back(text);
    cv_.notify_all();
    return {};
  }

 private:
  LogRecorder() : PriorityWriter(0) {}
  bool Has(std::string_view needle) const {
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};
