#pragma once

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
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket);
      std::vector<char> buffer(256 * 1024);
      boost::system::error_code ec;
      while (!ec) received_ += socket.read_some(boost::asio::buffer(buffer), ec);
    });
  }
  ~Sink() { thread_.join(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::uint64_t Received() const { return received_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<std::uint64_t> received_ = 0;
  std::thread thread_;
};

// Sends `bytes` through the relay in 64 KiB messages and waits until the target has them all;
// the seconds it took, or none when a message could not be sent.
inline std::optional<double> RelaySeconds(devserver::DataConnection& data, const Sink& sink, std::uint64_t bytes) {
  std::vector<std::uint8_t> message(64 * 1024, 'r');
  std::uint64_t start = sink.Received();
  auto begin = std::chrono::steady_clock::now();
  for (std::uint64_t sent = 0; sent < bytes; sent += message.size()) {
    if (!data.Send(message)) return std::nullopt;
  }
  while (sink.Received() - start < bytes) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

}  // namespace benchsupport
