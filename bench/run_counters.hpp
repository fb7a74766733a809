#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a stretch of a process's work costs beyond CPU time: system calls by kind, voluntary
// context switches and heap allocations, counted on every thread of the process but the
// caller, which plays the peer whose own cost is not wanted.
namespace benchsupport {

struct RunCounts {
  std::vector<std::pair<std::string, double>> syscalls;  // by kind, "all" first; empty when unavailable
  double voluntarySwitches = 0;
  double mallocs = 0;
};

// Counts from construction until Stop(). System calls come from the kernel's syscall tracepoints
// (tracefs and perf events, so root or a low perf_event_paranoid); threads started meanwhile
// are not seen.
class RunCounters {
 public:
  RunCounters();
  ~RunCounters();
  RunCounters(const RunCounters&) = delete;
  RunCounters& operator=(const RunCounters&) = delete;

  RunCounts Stop();

 private:
  struct Counter {
    std::size_t kind;
    int fd;
  };
  std::vector<Counter> counters_;
  double switches_ = 0;
  std::uint64_t mallocs_ = 0;
};

// Calls of malloc, calloc and realloc in this process so far; defined by malloc_count.cpp,
// which a program using RunCounters links.
std::uint64_t MallocCalls();

// "kind n, kind n, ..." of `counts` scaled by `scale`, in thousands where large.
std::string CountsText(const RunCounts& counts, double scale);

}  // namespace benchsupport
