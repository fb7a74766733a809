#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/tls_stream.hpp"

namespace net {

// An HTTP(S) connection that may serve more than one request. Everything that touches it runs on
// its strand, whichever request it serves.
struct PooledConnection {
  explicit PooledConnection(asio::any_io_executor strand) : strand(std::move(strand)) {}
  asio::any_io_executor strand;
  std::unique_ptr<asio::ip::tcp::socket> plain;  // http
  std::unique_ptr<TlsStream> tls;                // https
  std::chrono::steady_clock::time_point idleSince{};
};

// Keep-alive connections by host, and a limit on the connections open to each host at once.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // The right to one connection to a host; the slot is given back when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

    explicit operator bool() const { return pool_ != nullptr; }
    // The idle connection that came with the slot; none when a new one is to be made.
    const std::shared_ptr<PooledConnection>& Idle() const { return idle_; }
    std::shared_ptr<PooledConnection> TakeIdle() { return std::move(idle_); }
    // Keeps the connection for the next request to the host when the lease ends.
    void Keep(std::shared_ptr<PooledConnection> connection) { kept_ = std::move(connection); }

   private:
    friend class ConnectionPool;
    void End();
    std::shared_ptr<ConnectionPool> pool_;
    std::string key_;
    std::shared_ptr<PooledConnection> idle_;
    std::shared_ptr<PooledConnection> kept_;
  };

  ConnectionPool(std::size_t maxPerHost, std::size_t maxIdle, std::chrono::steady_clock::duration idleTimeout);

  // A slot for a connection to `key` ("https://host:port"), with an idle connection when a
  // usable one is there. Waits while the host has its most connections; cancelling the wait
  // gives an empty lease.
  asio::awaitable<Lease> Acquire(std::string key);
  // The same without waiting: an empty lease when the host has its most connections.
  Lease TryAcquire(const std::string& key);

 private:
  struct Waiter;
  struct Host {
    std::size_t open = 0;  // leased and idle
    std::deque<std::shared_ptr<PooledConnection>> idle;
    std::deque<std::shared_ptr<Waiter>> waiters;
  };

  Lease MakeLease(const std::string& key, std::shared_ptr<PooledConnection> idle);
  // A free slot, with an idle connection when a usable one is there; the unusable ones go to
  // `stale`. Called with m_ held.
  Lease TakeSlot(const std::string& key, std::vector<std::shared_ptr<PooledConnection>>& stale);
  void Release(const std::string& key, std::shared_ptr<PooledConnection> kept);
  // Not idle too long, and the server has neither closed it nor sent anything unasked.
  bool Usable(PooledConnection& connection) const;

  const std::size_t maxPerHost_;
  const std::size_t maxIdle_;
  const std::chrono::steady_clock::duration idleTimeout_;
  std::mutex m_;
  std::map<std::string, Host> hosts_;  // guarded by m_
  std::size_t idleTotal_ = 0;          // guarded by m_
};

}  // namespace net
