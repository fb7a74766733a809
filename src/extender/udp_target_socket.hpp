#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/error.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "extender/udp_socket_cache.hpp"

namespace extender {

// One connected UDP socket of a UDP relay, serving one server-side peer. Its relay uses it on
// the relay's strand; the socket cache may close it from any thread, so every use of the
// socket object itself is short and under `m`.
struct UdpTargetSocket {
  using clock = std::chrono::steady_clock;
  using error_code = boost::system::error_code;

  explicit UdpTargetSocket(const boost::asio::any_io_executor& strand) : socket(strand), idle(strand) {}

  // Waits until the socket can be read (or written); fails once it is closed or Cancel is called.
  template <class Token>
  auto AsyncWait(boost::asio::socket_base::wait_type what, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [this, what](auto handler) {
          std::lock_guard lock(m);
          if (closed) {
            auto ex = boost::asio::get_associated_executor(handler, socket.get_executor());
            boost::asio::post(ex, boost::asio::append(std::move(handler),
                                                      error_code(boost::asio::error::bad_descriptor)));
            return;
          }
          socket.async_wait(what, std::move(handler));
        },
        token);
  }

  std::size_t Receive(std::span<std::uint8_t> buffer, error_code& ec);
  std::size_t Send(std::span<const std::uint8_t> data, error_code& ec);
  // Ends a pending wait without closing.
  void Cancel();
  void Close();
  bool IsClosed();

  std::mutex m;
  boost::asio::ip::udp::socket socket;
  bool closed = false;  // guarded by m

  // The rest belongs to the relay's strand.
  std::string localAddr;  // the key in the socket cache
  // The read deadline: no datagram either way until then ends the socket's receiver.
  clock::time_point readDeadline{};
  boost::asio::steady_timer idle;
  bool idleArmed = false;
};

// A deadline `timeout` from now, held at the last time point that a clock can tell rather than
// overflowing past it.
inline UdpTargetSocket::clock::time_point DeadlineAfter(UdpTargetSocket::clock::duration timeout) {
  using clock = UdpTargetSocket::clock;
  auto now = clock::now();
  return timeout >= clock::time_point::max() - now ? clock::time_point::max() : now + timeout;
}

}  // namespace extender
