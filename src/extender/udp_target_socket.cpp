/*
 * Every use of the socket holds the mutex and checks the closed flag, so the cache's eviction
 * callback can close the socket from another thread at most once, and a later Receive or Send
 * fails with bad_descriptor instead of touching a closed descriptor.
 */
#include "extender/udp_target_socket.hpp"

#include "logging/logging.hpp"

namespace extender {

std::size_t UdpTargetSocket::Receive(std::span<std::uint8_t> buffer, error_code& ec) {
  std::lock_guard lock(m);
  if (closed) {
    ec = boost::asio::error::bad_descriptor;
    return 0;
  }
  return socket.receive(boost::asio::buffer(buffer.data(), buffer.size()), 0, ec);
}

std::size_t UdpTargetSocket::Send(std::span<const std::uint8_t> data, error_code& ec) {
  std::lock_guard lock(m);
  if (closed) {
    ec = boost::asio::error::bad_descriptor;
    return 0;
  }
  return socket.send(boost::asio::buffer(data.data(), data.size()), 0, ec);
}

void UdpTargetSocket::Cancel() {
  std::lock_guard lock(m);
  error_code ignored;
  if (!closed) socket.cancel(ignored);
}

void UdpTargetSocket::Close() {
  std::lock_guard lock(m);
  // Repeated calls do nothing, so eviction and the relay's own close may both reach here.
  if (closed) return;
  closed = true;
  error_code ignored;
  socket.close(ignored);
}

bool UdpTargetSocket::IsClosed() {
  std::lock_guard lock(m);
  return closed;
}

std::unique_ptr<UdpSocketCache> NewUdpSocketCache(std::size_t capacity) {
  // Eviction closes each socket as it leaves the cache.
  return std::make_unique<UdpSocketCache>(capacity, [](const std::string& key, std::shared_ptr<UdpTargetSocket>& s) {
    logging::Debugf("Evicting target connection from %s", key);
    s->Close();
  });
}

}  // namespace extender
