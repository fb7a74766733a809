#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace wstransport {

class WsTransport;

// State of one keepalive run, touched only on its transport's strand.
struct KeepAlive {
  using clock = std::chrono::steady_clock;

  KeepAlive(const boost::asio::any_io_executor& strand, clock::duration timeout)
      : timeout(timeout), timer(strand) {}

  void Stop() {
    stopped = true;
    timer.cancel();
  }
  // Waits half the timeout; false when stopped before or during the wait.
  boost::asio::awaitable<bool> WaitHalf();

  clock::duration timeout;
  boost::asio::steady_timer timer;
  // The last pong or other frame from the peer.
  clock::time_point lastResponse{};
  // Silence counts only while the connection reads: not while a whole message waits for its
  // reader, as the peer's answers then wait behind it.
  bool listening = true;
  bool stopped = false;
};

// Pings every timeout/2 and closes the transport once the peer has not answered for more
// than the timeout. Holds the transport only while it acts, so a dropped transport ends it.
boost::asio::awaitable<void> RunKeepalive(std::weak_ptr<WsTransport> transport, std::shared_ptr<KeepAlive> ka);

}  // namespace wstransport
