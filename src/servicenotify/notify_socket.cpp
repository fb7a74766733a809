/*
 * Reads the service manager's notification settings from the environment and sends state datagrams
 * to it. TakeServiceManager removes NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, parses the
 * watchdog pair and the socket address, and opens a non-blocking datagram socket. A Notifier owns
 * that descriptor, hands it on when moved and closes it once. A Notifier with no open socket sends
 * nothing and reports no error.
 */
#include "servicenotify/notify_socket.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "textfmt/textfmt.hpp"

namespace servicenotify {
namespace {

std::string SystemError(int code) { return std::system_category().message(code); }

// Digits only: no sign, no spaces, no suffix.
template <class T>
std::optional<T> Number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12x" fails the end check, "" fails
  // the empty check, and a value beyond T's range sets ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

errors::Result<NotifyAddress> ParseNotifyAddress(std::string_view text) {
  NotifyAddress to;
  to.address.sun_family = AF_UNIX;
  const bool abstract = text.starts_with('@');
  if (!abstract && !text.starts_with('/')) {
    return errors::New(textfmt::Sprintf("NOTIFY_SOCKET %q is neither an absolute path nor an abstract name (@name)", text));
  }
  if (abstract && text.size() == 1) return errors::New("NOTIFY_SOCKET \"@\" names no socket");
  // A path needs its terminating zero; an abstract name is as long as it is, its '@' standing
  // for the leading zero.
  const std::size_t room = sizeof(to.address.sun_path) - (abstract ? 0 : 1);
  if (text.size() > room || text.find('\0') != std::string_view::npos) {
    return errors::New(textfmt::Sprintf("NOTIFY_SOCKET %q is not a valid socket address", text));
  }
  std::memcpy(to.address.sun_path, text.data(), text.size());
  if (abstract) to.address.sun_path[0] = '\0';
  // The length is the offset of sun_path plus the text, plus the terminating zero for a path:
  // "/run/n" gives offset + 7, and "@n" gives offset + 2 with sun_path starting with a zero byte.
  to.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + (abstract ? 0 : 1));
  return to;
}

errors::Result<std::optional<std::chrono::microseconds>> ParseWatchdog(const char* usec, const char* pid, pid_t self) {
  if (!usec) return std::optional<std::chrono::microseconds>();
  if (pid) {
    auto owner = Number<pid_t>(pid);
    if (!owner || *owner <= 0) return errors::New(textfmt::Sprintf("WATCHDOG_PID %q is not a process ID", pid));
    // When WATCHDOG_PID names another process, no watchdog is reported and WATCHDOG_USEC is not
    // checked at all.
    if (*owner != self) return std::optional<std::chrono::microseconds>();
  }
  auto interval = Number<std::int64_t>(usec);
  // Zero and negative intervals are refused as well as text that is not a number.
  if (!interval || *interval <= 0) {
    return errors::New(textfmt::Sprintf("WATCHDOG_USEC %q is not a positive number of microseconds", usec));
  }
  return std::optional(std::chrono::microseconds(*interval));
}

errors::Result<Notifier> Notifier::Open(const NotifyAddress& to) {
  Notifier n;
  // SOCK_NONBLOCK together with MSG_DONTWAIT in Send keeps a full manager queue from blocking the
  // caller; SOCK_CLOEXEC keeps the descriptor out of executed child programs.
  n.fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (n.fd_ < 0) return errors::New("notification socket: " + SystemError(errno));
  n.to_ = to;
  return n;
}

// The moved-from object gets -1, so only one destructor closes the descriptor and the source then
// reports Enabled() as false.
Notifier::Notifier(Notifier&& other) noexcept : fd_(std::exchange(other.fd_, -1)), to_(other.to_) {}

Notifier& Notifier::operator=(Notifier&& other) noexcept {
  if (this != &other) {
    // The descriptor this object held is closed before it takes the other one; the self check
    // keeps it from closing its own descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    to_ = other.to_;
  }
  return *this;
}

Notifier::~Notifier() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Error Notifier::Send(std::string_view state) const {
  // A disabled notifier returns success without sending, so callers can send without checking
  // first.
  if (fd_ < 0) return {};
  auto sent = ::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr*>(&to_.address), to_.length);
  if (sent < 0) return errors::New("sending to NOTIFY_SOCKET: " + SystemError(errno));
  return {};
}

errors::Result<ServiceManager> TakeServiceManager() {
  errors::Result<ServiceManager> taken;
  auto take = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // The value is copied before unsetenv, which may free the storage getenv pointed to.
    std::string text = value;
    ::unsetenv(name);
    return text;
  };
  // All three variables are removed before anything is parsed, so they leave the environment even
  // when parsing fails.
  auto socket = take("NOTIFY_SOCKET");
  auto usec = take("WATCHDOG_USEC");
  auto pid = take("WATCHDOG_PID");
  auto c = [](const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; };
  auto [watchdog, watchdogErr] = ParseWatchdog(c(usec), c(pid), ::getpid());
  taken.value.watchdog = watchdog;
  // A watchdog error is kept while the socket is still set up, and it takes precedence over a
  // socket error at the end.
  taken.err = watchdogErr;
  if (!socket) return taken;
  auto [to, addressErr] = ParseNotifyAddress(*socket);
  // An address error becomes a failed Result, so Open is never called with an unfilled address.
  auto [notifier, openErr] = addressErr ? errors::Result<Notifier>(addressErr) : Notifier::Open(to);
  // Only an opened socket replaces the default notifier, which otherwise stays disabled.
  if (notifier.Enabled()) taken.value.notifier = std::move(notifier);
  if (!taken.err) taken.err = openErr;
  return taken;
}

}  // namespace servicenotify
