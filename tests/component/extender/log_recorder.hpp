#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/sink.hpp"

// The diagnostic log lines of the test binary, as the log's sink receives them.
class LogRecorder : public logging::Sink {
 public:
  static LogRecorder& Get() {
    static std::shared_ptr<LogRecorder> recorder = [] {
      auto r = std::shared_ptr<LogRecorder>(new LogRecorder);
      logging::SetSink(r);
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
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return Has(needle); });
  }
  std::string All() {
    std::lock_guard lock(m_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

  void Write(logging::Level, std::string_view, std::string_view line) override {
    std::lock_guard lock(m_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }

 private:
  LogRecorder() = default;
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
