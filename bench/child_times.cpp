/*
 * Subscribes to the kernel's process events on a netlink connector socket and keeps, for each
 * child process, when its latest program started and when the process ended. Listen makes the
 * socket and asks for events. A reader thread decodes the events into runs_ under m_, and BusyMs
 * merges the runs clipped to a window. The destructor joins the reader before it asks the kernel
 * to stop and closes the socket.
 */
#include "child_times.hpp"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace benchsupport {
namespace {

ChildTimes::Clock::time_point fromKernel(__u64 ns) {
  // Both count CLOCK_MONOTONIC.
  return ChildTimes::Clock::time_point(std::chrono::nanoseconds(ns));
}

// A netlink message wraps a connector message whose payload is the listen or ignore operation. The
// result is true only when the whole message was sent.
bool sendListen(int fd, proc_cn_mcast_op op) {
  constexpr std::size_t kLength = NLMSG_LENGTH(sizeof(cn_msg) + sizeof op);
  alignas(nlmsghdr) char request[kLength] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(request);
  header->nlmsg_len = kLength;
  header->nlmsg_type = NLMSG_DONE;
  header->nlmsg_pid = static_cast<__u32>(::getpid());
  auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
  message->id = {CN_IDX_PROC, CN_VAL_PROC};
  message->len = sizeof op;
  std::memcpy(message->data, &op, sizeof op);
  return ::send(fd, request, kLength, 0) == static_cast<ssize_t>(kLength);
}

}  // namespace

std::unique_ptr<ChildTimes> ChildTimes::Listen(std::string& err) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (fd < 0) {
    err = std::string("process events: socket: ") + std::strerror(errno);
    return nullptr;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  // A netlink socket cannot be shut down: the reader looks at its stop flag between waits.
  timeval wait{0, 100000};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !sendListen(fd, PROC_CN_MCAST_LISTEN)) {
    err = std::string("process events: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<ChildTimes>(new ChildTimes(fd));
}

ChildTimes::ChildTimes(int fd) : fd_(fd), reader_([this] { Read(); }) {}

ChildTimes::~ChildTimes() {
  stopping_ = true;
  reader_.join();
  sendListen(fd_, PROC_CN_MCAST_IGNORE);
  ::close(fd_);
}

void ChildTimes::Read() {
  const pid_t self = ::getpid();
  std::vector<char> buffer(8192);
  while (!stopping_) {
    ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    // Receive timeouts come back as EAGAIN and loop back to the stop check. Any other error, or an
    // empty read, ends the reader.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return;
    auto* header = reinterpret_cast<nlmsghdr*>(buffer.data());
    // One receive can carry several netlink messages; NLMSG_OK stops at a short tail.
    for (int left = static_cast<int>(got); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
      auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
      if (message->len < sizeof(proc_event)) continue;
      proc_event event;
      std::memcpy(&event, message->data, sizeof event);
      auto at = fromKernel(event.timestamp_ns);
      std::lock_guard lock(m_);
      // latest_ follows every event, not only children's, so BusyMs can tell that the events have
      // passed a time.
      latest_ = std::max(latest_, at);
      switch (event.what) {
        case proc_event::PROC_EVENT_FORK:
          // Only this process's forks of a new process, not of a thread, open a run, which starts
          // and ends at the fork.
          if (event.event_data.fork.parent_tgid == self &&
              event.event_data.fork.child_pid == event.event_data.fork.child_tgid) {
            runs_[event.event_data.fork.child_pid] = Run{at, at};
          }
          break;
        case proc_event::PROC_EVENT_EXEC:
          // An exec restarts the run, so time between fork and exec is not counted.
          if (auto it = runs_.find(event.event_data.exec.process_pid); it != runs_.end()) it->second = Run{at, at};
          break;
        case proc_event::PROC_EVENT_EXIT:
          if (auto it = runs_.find(event.event_data.exit.process_tgid); it != runs_.end()) {
            // max keeps the latest of the exits reported for the group.
            it->second.end = std::max(it->second.end, at);
          }
          break;
        default:
          break;
      }
    }
  }
}

double ChildTimes::BusyMs(Clock::time_point from, Clock::time_point to) {
  // Events of the window's end are a few hundred microseconds behind it at most.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(m_);
      if (latest_ >= to) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
  {
    std::lock_guard lock(m_);
    for (const auto& [pid, run] : runs_) {
      // A run with no exit still ends at its start and gives no span.
      auto start = std::max(run.start, from), end = std::min(run.end, to);
      if (start < end) spans.emplace_back(start, end);
    }
  }
  std::sort(spans.begin(), spans.end());
  Clock::duration busy{};
  Clock::time_point covered = from;
  // Spans [0,5] and [3,8] ms add 5 and then 8−5=3, for 8 ms in all, so overlapping children count
  // once.
  for (const auto& [start, end] : spans) {
    if (end <= covered) continue;
    busy += end - std::max(start, covered);
    covered = end;
  }
  return std::chrono::duration<double, std::milli>(busy).count();
}

}  // namespace benchsupport
