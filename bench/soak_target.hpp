#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <thread>

// A TCP target on 127.0.0.1 for the soak, on a thread of its own. It echoes what it reads, but
// a read that starts with kResetMark resets the connection (a target that dies mid-transfer)
// and one that starts with kCloseMark closes it (a target that ends its relay).
class SoakTarget {
 public:
  static constexpr char kResetMark = '!';
  static constexpr char kCloseMark = '.';

  SoakTarget();
  ~SoakTarget();
  SoakTarget(const SoakTarget&) = delete;
  SoakTarget& operator=(const SoakTarget&) = delete;

  // 127.0.0.1:<port>
  std::string Address() const;

 private:
  boost::asio::awaitable<void> Accept();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};
