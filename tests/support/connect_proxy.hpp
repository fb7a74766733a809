#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A small HTTP CONNECT proxy on 127.0.0.1 for the tests of proxied dials. It runs on a thread
// of its own and can refuse tunnels on demand.
namespace devserver {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // From now on, answer CONNECT with this status line (e.g. "403 Forbidden"); empty: tunnel.
  void Refuse(std::string status);

  unsigned short Port() const { return port_; }
  // http://127.0.0.1:<port>
  std::string Url() const;
  // Request lines ("CONNECT host:port HTTP/1.1") seen so far, in order.
  std::vector<std::string> RequestLines() const;
  // Proxy-Authorization values seen so far, in order (empty for requests without one).
  std::vector<std::string> Authorizations() const;

 private:
  boost::asio::awaitable<void> Accept();
  boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::socket client);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  mutable std::mutex m_;
  std::string refusal_;
  std::vector<std::string> lines_;
  std::vector<std::string> authorizations_;
  std::thread thread_;
};

}  // namespace devserver
