#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// When this process's child programs ran, from the kernel's process events (needs root): the
// figures can then tell the time a caller spends around outside programs from the time the
// programs themselves take, which varies far more on a busy machine than the caller does.
namespace benchsupport {

class ChildTimes {
 public:
  using Clock = std::chrono::steady_clock;

  // Listening from now on; null, with `err` set, when the kernel's events cannot be had.
  static std::unique_ptr<ChildTimes> Listen(std::string& err);
  ~ChildTimes();
  ChildTimes(const ChildTimes&) = delete;
  ChildTimes& operator=(const ChildTimes&) = delete;

  // Milliseconds of [from, to] during which at least one child program ran (from its exec to
  // the exit of its last thread). Waits briefly for events still on their way.
  double BusyMs(Clock::time_point from, Clock::time_point to);

 private:
  struct Run {
    Clock::time_point start{}, end{};
  };

  explicit ChildTimes(int fd);
  void Read();

  int fd_;
  std::atomic<bool> stopping_ = false;
  std::mutex m_;
  std::map<pid_t, Run> runs_;  // this process's children, by process number
  Clock::time_point latest_{};  // the newest event's time
  std::thread reader_;
};

}  // namespace benchsupport
