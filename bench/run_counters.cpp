/*
 * Counts system calls by kind, voluntary context switches and malloc calls made by every thread
 * except the caller. The constructor looks up each kind's tracepoint id, opens one perf counter
 * per kind and thread, and snapshots switches and mallocs. Stop sums the counters for each kind
 * and subtracts the snapshots. CountsText then turns the result into one line. A kind that has no
 * tracepoint, or a thread whose counter fails to open, is skipped without notice.
 */
#include "run_counters.hpp"

#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string_view>

namespace benchsupport {
namespace {

// The kinds a relay's threads make; "all" is every system call, the rest show where they went.
constexpr std::array<std::string_view, 20> kKinds = {
    "all",         "read",      "write",     "recvfrom",        "sendto", "recvmsg", "sendmsg",
    "readv",       "writev",    "epoll_wait", "epoll_pwait",    "epoll_ctl", "futex", "ioctl",
    "timerfd_settime", "mmap",  "munmap",    "madvise",         "brk",    "sched_yield"};

// "all" maps to the raw enter event, which fires on every system call; other kinds map to their
// own syscall's event. Returns -1 when neither tracefs location has the event.
long TracepointId(std::string_view kind) {
  std::string event = kind == "all" ? "raw_syscalls/sys_enter" : "syscalls/sys_enter_" + std::string(kind);
  for (const char* root : {"/sys/kernel/tracing/events/", "/sys/kernel/debug/tracing/events/"}) {
    long id = -1;
    // A missing file or an unparsable id leaves the stream failed, so the next root is tried.
    if (std::ifstream(root + event + "/id") >> id) return id;
  }
  return -1;
}

// Passing pid = tid and cpu = -1 counts that one thread on any CPU. The counter starts enabled
// because attr.disabled is zero. Returns -1 on failure.
int OpenCounter(long id, int tid) {
  perf_event_attr attr{};
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.size = sizeof attr;
  attr.config = static_cast<std::uint64_t>(id);
  return static_cast<int>(syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

std::vector<int> OtherThreads() {
  std::vector<int> tids;
  int self = static_cast<int>(gettid());
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      // Every entry left after skipping "." and ".." is a numeric thread id.
      if (int tid = std::stoi(entry->d_name); tid != self) tids.push_back(tid);
    }
    closedir(dir);
  }
  return tids;
}

// Voluntary context switches of the process less those of the calling thread.
double OtherSwitches() {
  rusage process{}, thread{};
  getrusage(RUSAGE_SELF, &process);
  getrusage(RUSAGE_THREAD, &thread);
  // The process total less the caller's own leaves the switches of the other threads.
  return static_cast<double>(process.ru_nvcsw - thread.ru_nvcsw);
}

}  // namespace

RunCounters::RunCounters() {
  std::vector<int> tids = OtherThreads();
  for (std::size_t kind = 0; kind < kKinds.size(); ++kind) {
    long id = TracepointId(kKinds[kind]);
    if (id < 0) continue;
    for (int tid : tids) {
      if (int fd = OpenCounter(id, tid); fd >= 0) counters_.push_back({kind, fd});
    }
  }
  switches_ = OtherSwitches();
  mallocs_ = MallocCalls();
}

RunCounters::~RunCounters() {
  for (const Counter& c : counters_) close(c.fd);
}

RunCounts RunCounters::Stop() {
  RunCounts counts;
  counts.mallocs = static_cast<double>(MallocCalls() - mallocs_);
  counts.voluntarySwitches = OtherSwitches() - switches_;
  std::array<double, kKinds.size()> sums{};
  std::array<bool, kKinds.size()> seen{};
  for (const Counter& c : counters_) {
    std::uint64_t value = 0;
    // With a zero read_format, each counter yields a single 8-byte count.
    if (read(c.fd, &value, sizeof value) == sizeof value) {
      sums[c.kind] += static_cast<double>(value);
      seen[c.kind] = true;
    }
  }
  double listed = 0;
  for (std::size_t kind = 0; kind < kKinds.size(); ++kind) {
    // "all" is listed even when it is zero; other kinds appear only when nonzero. Order follows
    // kKinds, so "all" stays first.
    if (seen[kind] && (kind == 0 || sums[kind] > 0)) counts.syscalls.emplace_back(kKinds[kind], sums[kind]);
    if (kind > 0) listed += sums[kind];
  }
  // For example, all 1000, read 300 and write 200 add "other 500".
  if (seen[0] && sums[0] > listed) counts.syscalls.emplace_back("other", sums[0] - listed);
  return counts;
}

// For example, {all 1000, read 300, other 700} at scale 1 gives "system calls 1000: read 300,
// other 700". 12345 prints as "12.3k", while 9999 prints as is.
std::string CountsText(const RunCounts& counts, double scale) {
  auto number = [](double n) {
    char text[32];
    if (n >= 10000) {
      std::snprintf(text, sizeof text, "%.1fk", n / 1000);
    } else {
      std::snprintf(text, sizeof text, "%.0f", n);
    }
    return std::string(text);
  };
  if (counts.syscalls.empty()) return "system calls not counted (no syscall tracepoints)";
  std::string text = "system calls " + number(counts.syscalls.front().second * scale);
  for (std::size_t i = 1; i < counts.syscalls.size(); ++i) {
    text += (i == 1 ? ": " : ", ") + counts.syscalls[i].first + " " + number(counts.syscalls[i].second * scale);
  }
  return text;
}

}  // namespace benchsupport
