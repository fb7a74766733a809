#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logging/sink.hpp"

namespace logging {

// Puts a slow sink behind one writer thread, so that a syslog collector that stops reading never
// holds a thread that logs (an I/O thread above all). Once `capacity` lines wait, further lines
// are dropped and counted; the count goes out as a warning line of its own, just before the next
// line that is written.
class QueuedSink final : public Sink {
 public:
  explicit QueuedSink(std::shared_ptr<Sink> inner, std::size_t capacity = 4096);
  // Writes what is queued, then stops the writer. Only tests destroy one: the program's sink
  // lives as long as the process.
  ~QueuedSink() override;
  QueuedSink(const QueuedSink&) = delete;
  QueuedSink& operator=(const QueuedSink&) = delete;

  void Write(Level level, std::string_view service, std::string_view line) override;
  bool Drain(std::chrono::milliseconds limit) override;

 private:
  struct Entry {
    Level level;
    std::string service;
    std::string line;
  };

  void Run();

  const std::shared_ptr<Sink> inner_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable idle_;
  std::deque<Entry> entries_;
  std::size_t dropped_ = 0;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace logging
