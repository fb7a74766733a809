/*
 * Keeps every log line the process writes, together with the name of the thread that wrote it, so
 * tests can look a line up, wait for one or dump them all. The single instance is made on first
 * use and installs itself as the log's sink at that moment, so it keeps only lines logged after
 * the first Get. One mutex guards both vectors, which grow in step, and each Write wakes any
 * WaitFor.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <pthread.h>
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
    threads_.clear();
  }
  bool Contains(std::string_view needle) {
    std::lock_guard lock(m_);
    return Has(needle);
  }
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(m_);
    // The predicate is checked before the first wait and again after each wakeup, so a line logged
    // before the call also satisfies it.
    return cv_.wait_for(lock, timeout, [&] { return Has(needle); });
  }
  // The name of the thread that logged the first line holding `needle`; empty when none did.
  std::string ThreadOf(std::string_view needle) {
    std::lock_guard lock(m_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].find(needle) != std::string::npos) return threads_[i];
    }
    return {};
  }
  std::string All() {
    std::lock_guard lock(m_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

  void Write(logging::Level, std::string_view, std::string_view line) override {
    // A pthread name is at most 15 characters plus its terminator, hence 16 bytes, zeroed so that
    // a failed call leaves an empty name.
    char thread[16] = {};
    pthread_getname_np(pthread_self(), thread, sizeof thread);
    std::lock_guard lock(m_);
    lines_.emplace_back(line);
    threads_.emplace_back(thread);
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
  std::vector<std::string> threads_;  // of each line, by index
};
