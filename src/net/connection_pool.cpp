/*
 * Counts keep-alive connections per host under one mutex. TakeSlot hands out an idle connection,
 * or a slot for a new connection while host.open is below maxPerHost_. Acquire queues a Waiter
 * when no slot is free. Release, run when a Lease ends, passes the slot straight to the oldest
 * live waiter, parks the kept connection as idle, or gives the slot up. Connections dropped under
 * the lock are held in locals declared before the lock, so they are destroyed after it is
 * released.
 */
#include "net/connection_pool.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <vector>

namespace net {

// Represents one queued Acquire. `granted` has room for a single signal that wakes it;
// `handedOver` records that Release gave it the slot, and `gone` that it stopped waiting, so
// Release skips it.
struct ConnectionPool::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : granted(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> granted;
  bool handedOver = false;  // guarded by the pool's lock, as are the next two
  bool gone = false;
  std::shared_ptr<PooledConnection> idle;
};

// End first returns the slot this lease held. Moving pool_ then leaves `other` empty, so its
// destructor returns nothing.
ConnectionPool::Lease& ConnectionPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    End();
    pool_ = std::move(other.pool_);
    key_ = std::move(other.key_);
    idle_ = std::move(other.idle_);
    kept_ = std::move(other.kept_);
  }
  return *this;
}

ConnectionPool::Lease::~Lease() { End(); }

void ConnectionPool::Lease::End() {
  // An empty or already-ended lease owns no slot.
  if (!pool_) return;
  // An idle connection that was never used is as good as one kept.
  pool_->Release(key_, kept_ ? std::move(kept_) : std::move(idle_));
  pool_.reset();
}

ConnectionPool::ConnectionPool(std::size_t maxPerHost, std::size_t maxIdle,
                               std::chrono::steady_clock::duration idleTimeout)
    : maxPerHost_(maxPerHost), maxIdle_(maxIdle), idleTimeout_(idleTimeout) {}

ConnectionPool::Lease ConnectionPool::MakeLease(const std::string& key, std::shared_ptr<PooledConnection> idle) {
  Lease lease;
  // Requires the pool to be owned by a shared_ptr; each lease keeps the pool alive until it ends.
  lease.pool_ = shared_from_this();
  lease.key_ = key;
  lease.idle_ = std::move(idle);
  return lease;
}

bool ConnectionPool::Usable(PooledConnection& connection) const {
  // A connection idle too long is dropped without being probed.
  if (std::chrono::steady_clock::now() - connection.idleSince > idleTimeout_) return false;
  int fd = connection.tls ? connection.tls->socket().native_handle() : connection.plain->native_handle();
  char byte;
  // A non-blocking peek gives EAGAIN only when no byte and no end-of-stream is waiting. A 0 (the
  // peer closed) or any data waiting means the connection is unusable.
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

ConnectionPool::Lease ConnectionPool::TakeSlot(const std::string& key,
                                               std::vector<std::shared_ptr<PooledConnection>>& stale) {
  auto& host = hosts_[key];
  // The newest idle connection is tried first; each unusable one also gives up its share of
  // host.open.
  while (!host.idle.empty()) {
    auto connection = std::move(host.idle.back());
    host.idle.pop_back();
    --idleTotal_;
    if (Usable(*connection)) return MakeLease(key, std::move(connection));
    stale.push_back(std::move(connection));
    --host.open;
  }
  // For example, with maxPerHost_ at 2, open at 2 and no usable idle connection, the caller gets
  // an empty lease.
  if (host.open < maxPerHost_) {
    ++host.open;
    return MakeLease(key, nullptr);
  }
  return Lease();
}

ConnectionPool::Lease ConnectionPool::TryAcquire(const std::string& key) {
  std::vector<std::shared_ptr<PooledConnection>> stale;  // closed once the lock is let go
  std::lock_guard lock(m_);
  return TakeSlot(key, stale);
}

asio::awaitable<ConnectionPool::Lease> ConnectionPool::Acquire(std::string key) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<PooledConnection>> stale;  // closed once the lock is let go
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(m_);
    // Taking a slot and queueing happen under the same lock as Release, so a slot freed in between
    // cannot be missed.
    if (auto lease = TakeSlot(key, stale)) co_return lease;
    waiter = std::make_shared<Waiter>(executor);
    hosts_[key].waiters.push_back(waiter);
  }
  // Wakes on Release's try_send or on cancellation; the outcome is ignored, because handedOver,
  // read under the lock, decides.
  co_await waiter->granted.async_receive(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(m_);
  // A slot handed over as the wait was cancelled is still this caller's.
  if (waiter->handedOver) co_return MakeLease(key, std::move(waiter->idle));
  // Marks the waiter so a later Release skips it rather than handing it a slot no lease would
  // return.
  waiter->gone = true;
  co_return Lease();
}

void ConnectionPool::Release(const std::string& key, std::shared_ptr<PooledConnection> kept) {
  std::shared_ptr<PooledConnection> dropped;  // closed once the lock is let go
  std::lock_guard lock(m_);
  auto it = hosts_.find(key);
  if (it == hosts_.end()) return;
  auto& host = it->second;
  // idleSince is set here, also for a connection handed to a waiter, so Usable measures time since
  // release.
  if (kept) kept->idleSince = std::chrono::steady_clock::now();
  // The slot passes on without host.open changing, since it stays taken.
  while (!host.waiters.empty()) {
    auto waiter = std::move(host.waiters.front());
    host.waiters.pop_front();
    if (waiter->gone) continue;
    // The slot passes to the next caller as it is, with the connection when there is one.
    waiter->handedOver = true;
    waiter->idle = std::move(kept);
    waiter->granted.try_send(boost::system::error_code());
    return;
  }
  // maxIdle_ caps idle connections across all hosts; past it, or when nothing is kept, the slot is
  // given up.
  if (kept && idleTotal_ < maxIdle_) {
    host.idle.push_back(std::move(kept));
    ++idleTotal_;
    return;
  }
  dropped = std::move(kept);
  // The host entry is removed once it has no leased or idle connection.
  if (--host.open == 0) hosts_.erase(it);
}

}  // namespace net
