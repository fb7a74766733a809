/*
 * Resolves one host name with c-ares, with Asio in place of c-ares' own event loop. Each lookup
 * owns a channel and a strand; the socket-state callback reports which sockets c-ares wants
 * watched, Watch and Arm wait on them as stream descriptors, and Ready feeds readiness back
 * through ares_process_fd. ArmRetry keeps a timer on c-ares' next internal time-out, and the
 * answered timer ends the wait at the deadline unless OnAnswer cancels it first. The strand keeps
 * every c-ares call and callback on one executor at a time; the handlers' shared_from_this keeps
 * the object alive until each has run.
 */
#include "resolver/ares_lookup.hpp"

#include <ares.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "textfmt/textfmt.hpp"

namespace resolver {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using Result = errors::Result<Addresses>;

// The first wait for a name server; c-ares doubles it with each round over the servers. The
// lookup's own time limit ends it all.
constexpr int kTryTimeoutMs = 1000;
constexpr int kTries = 3;

// The caller passes only AF_INET or AF_INET6 entries, so any other family here is taken as IPv6.
asio::ip::address FromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
  }
  // The scope id is carried over so link-local IPv6 addresses keep their interface.
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
  return asio::ip::address_v6(bytes, in6->sin6_scope_id);
}

// Lives on its strand: c-ares is called, and calls back, only there.
class Lookup : public std::enable_shared_from_this<Lookup> {
 public:
  // Both timers are bound to the strand, so their handlers never run alongside a c-ares callback.
  explicit Lookup(const asio::any_io_executor& strand) : strand_(strand), answered_(strand), retry_(strand) {}
  ~Lookup() { Stop(); }

  asio::awaitable<Result> Run(std::string name, std::chrono::steady_clock::time_point deadline,
                              std::chrono::steady_clock::duration limit) {
    ares_options options{};
    options.sock_state_cb = &Lookup::OnSocketState;
    // A raw pointer is handed to c-ares; Stop destroys the channel before the object is gone, so
    // no callback sees a dead object.
    options.sock_state_cb_data = this;
    options.timeout = kTryTimeoutMs;
    options.tries = kTries;
    // Only the options named in this mask are read from the struct; the rest keep c-ares defaults.
    int rc = ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    if (rc != ARES_SUCCESS) {
      channel_ = nullptr;
      co_return Result{{}, errors::New(ares_strerror(rc))};
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    // The callback may run before this call returns, for a name found in /etc/hosts, which sets
    // done_ at once.
    ares_getaddrinfo(channel_, name.c_str(), nullptr, &hints, &Lookup::OnAnswer, this);
    if (!done_) {  // /etc/hosts answers at once
      ArmRetry();
      // Expiry means the deadline passed; a cancel from OnAnswer means an answer came. as_tuple
      // keeps either from throwing.
      answered_.expires_at(deadline);
      co_await answered_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // done_ is read before Stop, which sets it true regardless.
    bool answered = done_;
    Stop();
    if (!answered) co_return Result{{}, textfmt::Errorf("timed out after %v", limit)};
    if (status_ != ARES_SUCCESS) co_return Result{{}, errors::New(ares_strerror(status_))};
    if (addresses_.empty()) co_return Result{{}, errors::New("no address")};
    co_return Result{std::move(addresses_), {}};
  }

 private:
  // The generation tells a later socket apart from an earlier one that had the same descriptor
  // number.
  struct Socket {
    asio::posix::stream_descriptor descriptor;
    unsigned generation;
    bool read = false;
    bool write = false;
    bool readWaiting = false;
    bool writeWaiting = false;
  };

  static void OnSocketState(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<Lookup*>(data)->Watch(fd, readable != 0, writable != 0);
  }

  // Every result is freed through the unique_ptr, including on the early return.
  static void OnAnswer(void* arg, int status, int, ares_addrinfo* result) {
    std::unique_ptr<ares_addrinfo, decltype(&ares_freeaddrinfo)> owned(result, ares_freeaddrinfo);
    auto* self = static_cast<Lookup*>(arg);
    // Callbacks that arrive after Stop, such as those fired while the channel is destroyed, are
    // ignored.
    if (self->done_) return;  // given up already
    self->done_ = true;
    self->status_ = status;
    for (auto* node = result ? result->nodes : nullptr; node; node = node->ai_next) {
      if (node->ai_family != AF_INET && node->ai_family != AF_INET6) continue;
      auto address = FromSockaddr(node->ai_addr);
      // Duplicates are dropped, keeping the order of first appearance.
      if (std::find(self->addresses_.begin(), self->addresses_.end(), address) == self->addresses_.end()) {
        self->addresses_.push_back(address);
      }
    }
    // Cancelling the timer wakes Run.
    self->answered_.cancel();
  }

  // c-ares says which of its sockets it wants to read or write; none of either means that it
  // is about to close the socket, which it owns.
  void Watch(ares_socket_t fd, bool read, bool write) {
    auto it = sockets_.find(fd);
    if (!read && !write) {
      if (it == sockets_.end()) return;
      // release gives the descriptor up without closing it, since c-ares closes its own sockets.
      it->second.descriptor.release();
      sockets_.erase(it);
      return;
    }
    if (it == sockets_.end()) {
      // Each new socket gets a fresh generation, so waits still pending for an earlier socket with
      // the same number are discarded.
      it = sockets_.emplace(fd, Socket{asio::posix::stream_descriptor(strand_), ++generations_}).first;
      error_code ec;
      it->second.descriptor.assign(fd, ec);
      if (ec) {  // unwatched, the lookup runs into its time limit
        sockets_.erase(it);
        return;
      }
    }
    it->second.read = read;
    it->second.write = write;
    Arm(fd);
  }

  void Arm(ares_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    Socket& s = it->second;
    // The waiting flags keep at most one pending wait per direction, however often Arm is called.
    auto wait = [&](bool& waiting, asio::posix::descriptor_base::wait_type type, bool read) {
      if (waiting) return;
      waiting = true;
      // The captured generation lets Ready drop a result for a socket that has since been
      // replaced.
      s.descriptor.async_wait(type, [self = shared_from_this(), fd, generation = s.generation,
                                     read](const error_code& ec) { self->Ready(fd, generation, read, ec); });
    };
    if (s.read) wait(s.readWaiting, asio::posix::descriptor_base::wait_read, true);
    if (s.write) wait(s.writeWaiting, asio::posix::descriptor_base::wait_write, false);
  }

  void Ready(ares_socket_t fd, unsigned generation, bool read, const error_code& ec) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end() || it->second.generation != generation) return;  // a socket since closed
    (read ? it->second.readWaiting : it->second.writeWaiting) = false;
    // A failed wait or a finished lookup leaves the socket unwatched.
    if (ec || done_) return;
    // Only the direction that became ready is passed; the other is ARES_SOCKET_BAD.
    ares_process_fd(channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
    if (done_) return;
    // Rearm after processing, because Watch may have changed the wanted directions in the
    // meantime.
    Arm(fd);
    ArmRetry();
  }

  // Reschedules the retry timer on c-ares' next time-out; expires_after cancels any earlier wait.
  void ArmRetry() {
    timeval tv{};
    // ares_timeout returns null when no query is pending, so there is nothing to time.
    if (!ares_timeout(channel_, nullptr, &tv)) {
      retry_.cancel();
      return;
    }
    // Example: tv of 1 s and 500000 us gives a wait of 1.5 seconds.
    retry_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    retry_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->done_) return;
      // With both sockets ARES_SOCKET_BAD, c-ares only handles its expired time-outs and resends.
      ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      if (!self->done_) self->ArmRetry();
    });
  }

  // Ends the lookup: its queries, sockets and timers. Safe to repeat.
  void Stop() {
    done_ = true;
    retry_.cancel();
    answered_.cancel();
    // std::exchange clears the member first, so a repeated Stop or the destructor does not destroy
    // the channel twice.
    if (ares_channel channel = std::exchange(channel_, nullptr)) ares_destroy(channel);
  }

  asio::any_io_executor strand_;
  ares_channel channel_ = nullptr;
  std::map<ares_socket_t, Socket> sockets_;
  unsigned generations_ = 0;
  asio::steady_timer answered_;  // runs to the deadline; the answer cancels it
  asio::steady_timer retry_;     // c-ares' own time-outs
  bool done_ = false;
  int status_ = ARES_SUCCESS;
  Addresses addresses_;
};

}  // namespace

// ares_library_init runs once per process, on the first lookup.
asio::awaitable<Result> AresLookup(const asio::any_io_executor& ex, std::string name,
                                   std::chrono::steady_clock::time_point deadline,
                                   std::chrono::steady_clock::duration limit) {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  // Each lookup gets its own strand, so lookups do not serialize with one another.
  auto strand = asio::make_strand(ex);
  auto run = [](std::shared_ptr<Lookup> lookup, std::string name, std::chrono::steady_clock::time_point deadline,
                std::chrono::steady_clock::duration limit) -> asio::awaitable<Result> {
    co_return co_await lookup->Run(std::move(name), deadline, limit);
  };
  // The Lookup is owned by the coroutine's parameter and lives at least until Run finishes.
  return asio::co_spawn(strand, run(std::make_shared<Lookup>(strand), std::move(name), deadline, limit),
                        asio::use_awaitable);
}

}  // namespace resolver
