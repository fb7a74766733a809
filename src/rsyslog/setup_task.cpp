#include "rsyslog/setup_task.hpp"

#include <thread>

#include "logging/stderr_log.hpp"

namespace rsyslog {

void Completion::Signal() {
  {
    std::lock_guard lock(mutex_);
    ++signals_;
  }
  arrived_.notify_all();
}

bool Completion::WaitFor(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return signals_ >= count; });
}

std::chrono::milliseconds NextPause(std::chrono::milliseconds pause, const SetupTiming& timing) {
  return std::min(pause * 2, timing.maxPause);
}

void StartSetupTask(Sink sink, Dialer dial, std::shared_ptr<Completion> done, const SetupTiming& timing) {
  // A plain thread, not a coroutine: these tasks start before the io_context runs and may retry
  // for the life of the process. There are at most three, one per writer.
  std::thread([sink, dial = std::move(dial), done = std::move(done), timing] {
    auto pause = timing.firstPause;
    for (;;) {
      auto [writer, err] = dial();
      if (!err) {
        StoreWriter(sink, std::move(writer));
        done->Signal();
        return;
      }
      logging::StderrPrintf("Failed to contact syslog: %v", err);
      pause = NextPause(pause, timing);
      std::this_thread::sleep_for(pause);
      logging::StderrPrintf("Retrying syslog connection");
    }
  }).detach();
}

}  // namespace rsyslog
