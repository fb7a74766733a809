#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/relay_server.hpp"

// The yardstick of the whole-program figures: one TCP relay carrying bytes from the server to a
// target that counts them.
namespace benchsupport {

// A TCP target on 127.0.0.1 that takes one connection and counts what it reads.
class Sink {
 public:
  Sink() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      acceptor_.accept(socket_, ec);
      if (ec) return;
      accepted_ = socket_.native_handle();
      if (stopping_) return;
      std::vector<char> buffer(256 * 1024);
      while (!ec) received_ += socket_.read_some(boost::asio::buffer(buffer), ec);
    });
  }
  // Ends the wait for a connection, or for bytes, that may never come. The socket stays open until
  // the thread has ended, so its descriptor cannot have gone to another socket meanwhile.
  ~Sink() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (int fd = accepted_; fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::uint64_t Received() const { return received_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket socket_{io_};
  std::atomic<std::uint64_t> received_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> accepted_ = -1;
  std::thread thread_;
};

// Sends `bytes` through the relay in 64 KiB messages and waits until the target has them all;
// the seconds it took. None when a message could not be sent or the target got nothing for
// `stall`: the relay is then dropped, which also ends a send it held up.
inline std::optional<double> RelaySeconds(devserver::DataConnection& data, const Sink& sink, std::uint64_t bytes,
                                          std::chrono::seconds stall = std::chrono::seconds(10)) {
  using Clock = std::chrono::steady_clock;
  std::uint64_t start = sink.Received();
  auto begin = Clock::now();
  std::atomic<bool> sendFailed = false;
  bool arrived = false;
  auto end = begin;
  std::thread watch([&] {
    std::uint64_t seen = start;
    auto moved = begin;
    while (!sendFailed) {
      std::uint64_t now = sink.Received();
      end = Clock::now();
      if (now - start >= bytes) {
        arrived = true;
        return;
      }
      if (now != seen) {
        seen = now;
        moved = end;
      } else if (end - moved > stall) {
        data.Drop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::uint8_t> message(64 * 1024, 'r');
  for (std::uint64_t sent = 0; sent < bytes && !sendFailed; sent += message.size()) {
    if (!data.Send(message)) sendFailed = true;
  }
  watch.join();
  if (!arrived) return std::nullopt;
  return std::chrono::duration<double>(end - begin).count();
}

}  // namespace benchsupport
