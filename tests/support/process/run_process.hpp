#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace testsupport {

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, 128 plus the signal number, or -1 when it did not start
  bool timedOut = false;
};

// A child process with `env` as its whole environment and no standard input, whose standard
// output and standard error are collected apart while it runs. Killed when dropped running.
class Process {
 public:
  static std::unique_ptr<Process> Start(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // True once standard error holds `text`; false when it ended or the time ran out first.
  bool WaitForErr(const std::string& text, std::chrono::milliseconds timeout);
  std::string Err() const;
  pid_t Pid() const { return pid_; }
  void Signal(int signal);
  // Waits for the end; kills it when it runs longer than `timeout`.
  ProcessResult Wait(std::chrono::milliseconds timeout);

 private:
  Process() = default;
  void Collect(int outFd, int errFd);

  pid_t pid_ = -1;
  std::thread collector_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  ProcessResult result_;  // guarded by m_
  bool ended_ = false;    // guarded by m_
};

// Runs `argv` to its end, or kills it when it runs longer than `timeout`.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout);

// The environment of this process without the variables that start with one of `dropPrefixes`.
std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& dropPrefixes);

}  // namespace testsupport
