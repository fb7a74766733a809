/*
 * Shares one non-blocking inotify descriptor among all session watches. Get makes it once under a
 * static mutex and starts readEvents on a strand. readEvents waits for readability, drains the
 * descriptor until EAGAIN, and passes each buffer to dispatch. dispatch walks the variable-length
 * records and calls every sink registered for a record's watch descriptor. Add and Remove change
 * sinks_ without a lock, so they must run on that same strand.
 */
#include "filetransfer/inotify_hub.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "logging/logging.hpp"
#include "net/runtime.hpp"
#include "textfmt/textfmt.hpp"

namespace filetransfer {
namespace {

namespace asio = boost::asio;

// IN_ONLYDIR makes inotify_add_watch fail unless the path names a directory.
constexpr std::uint32_t kWatchedEvents = IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_ONLYDIR;

}  // namespace

InotifyHub::InotifyHub(int fd, asio::any_io_executor strand) : strand_(strand), fd_(strand, fd) {}

errors::Result<InotifyHub*> InotifyHub::Get() {
  static std::mutex m;
  static InotifyHub* hub = nullptr;
  std::lock_guard lock(m);
  if (hub) return hub;
  // If this call fails, hub stays null, so a later call to Get tries again.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return textfmt::Errorf("inotify: %s", std::strerror(errno));
  hub = new InotifyHub(fd, asio::make_strand(net::Io()));
  asio::co_spawn(hub->strand_, hub->readEvents(), asio::detached);
  return hub;
}

errors::Result<int> InotifyHub::Add(int dirFd, std::shared_ptr<WatchSink> sink) {
  // The held directory itself, whatever its path names by now.
  std::string self = "/proc/self/fd/" + std::to_string(dirFd);
  int wd = ::inotify_add_watch(fd_.native_handle(), self.c_str(), kWatchedEvents);
  if (wd < 0) return textfmt::Errorf("inotify watch: %s", std::strerror(errno));
  // inotify returns the existing watch descriptor for a directory that is already watched, so a
  // second sink is added to the first one's list.
  sinks_[wd].push_back(std::move(sink));
  return wd;
}

void InotifyHub::Remove(int wd, const WatchSink* sink) {
  auto it = sinks_.find(wd);
  if (it == sinks_.end()) return;
  std::erase_if(it->second, [sink](const auto& s) { return s.get() == sink; });
  // The kernel watch is removed only once no sink is left.
  if (!it->second.empty()) return;
  sinks_.erase(it);
  ::inotify_rm_watch(fd_.native_handle(), wd);
}

void InotifyHub::dispatch(const char* events, std::size_t size) {
  // Each record is a fixed header followed by event.len bytes of NUL-padded name. The loop stops
  // when fewer bytes than a header remain.
  for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
    inotify_event event;
    std::memcpy(&event, events + at, sizeof event);
    const char* name = events + at + sizeof event;
    at += sizeof event + event.len;
    if (event.mask & IN_Q_OVERFLOW) {
      logging::Errorf("FSNotify error: %s", "event queue overflow");
      continue;
    }
    auto it = sinks_.find(event.wd);
    if (it == sinks_.end()) continue;
    // IN_IGNORED means the kernel has dropped the watch, so its sinks are forgotten without being
    // called.
    if (event.mask & IN_IGNORED) {
      logging::Errorf("FSNotify error: %s", "a watched directory has gone");
      sinks_.erase(it);
      continue;
    }
    // strnlen trims the padding. An event on the watched directory itself has len 0 and gives an
    // empty name.
    std::string_view entry(name, strnlen(name, event.len));
    // A copy: a sink may remove itself.
    auto sinks = it->second;
    for (const auto& sink : sinks) sink->OnEvent(entry, event.mask);
  }
}

asio::awaitable<void> InotifyHub::readEvents() {
  alignas(inotify_event) std::array<char, 64 * 1024> buffer;
  while (true) {
    auto [ec] = co_await fd_.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      logging::Errorf("FSNotify error: %s", ec.message());
      co_return;
    }
    while (true) {
      // Keeps reading until EAGAIN, because one readiness wait can cover several batches of
      // events.
      ssize_t n = ::read(fd_.native_handle(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (errno != EAGAIN) logging::Errorf("FSNotify error: %s", std::strerror(errno));
        break;
      }
      dispatch(buffer.data(), static_cast<std::size_t>(n));
    }
  }
}

}  // namespace filetransfer
