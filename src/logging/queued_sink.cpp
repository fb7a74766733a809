/*
 * Puts a bounded queue and one writer thread in front of another sink, so loggers do not wait for
 * its writes. Write drops a line when the queue is full and counts it; the writer reports that
 * count just before the next line it writes. Drain waits until the queue is empty and no write is
 * under way. The destructor lets the writer finish the queue before joining it.
 */
#include "logging/queued_sink.hpp"

#include <pthread.h>

#include "textfmt/textfmt.hpp"

namespace logging {

QueuedSink::QueuedSink(std::shared_ptr<Sink> inner, std::size_t capacity)
    : inner_(std::move(inner)), capacity_(capacity), writer_([this] { Run(); }) {}

QueuedSink::~QueuedSink() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  writer_.join();
}

void QueuedSink::Write(Level level, std::string_view service, std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    // For example, with capacity 1000 and 1000 lines queued, each further line only raises
    // dropped_.
    if (entries_.size() >= capacity_) {
      ++dropped_;
      return;
    }
    entries_.push_back({level, std::string(service), std::string(line)});
  }
  queued_.notify_one();
}

bool QueuedSink::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return entries_.empty() && !writing_; });
}

void QueuedSink::Run() {
  pthread_setname_np(pthread_self(), "morvane-log");
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || !entries_.empty(); });
    // Stopping ends the thread only once the queue is empty, so lines already queued are still
    // written.
    if (entries_.empty()) return;  // stopping, and nothing left
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    // The drop report uses the service of the entry written next.
    std::size_t dropped = std::exchange(dropped_, 0);
    writing_ = true;
    // The inner write runs unlocked so that Write calls are not blocked by it. writing_ keeps
    // Drain from returning in the meantime.
    lock.unlock();
    if (dropped > 0) {
      inner_->Write(Level::Warning, entry.service,
                    textfmt::Sprintf("[WARNING] %d log lines were dropped: the syslog connection did not keep up\n",
                                     dropped));
    }
    inner_->Write(entry.level, entry.service, entry.line);
    lock.lock();
    writing_ = false;
    // Drain is woken only when the queue has emptied.
    if (entries_.empty()) idle_.notify_all();
  }
}

}  // namespace logging
