#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace devserver {

// A TCP echo server on 127.0.0.1 with a thread per connection.
class EchoTarget {
 public:
  // `report` hears about each connection; it is called on the connection's thread.
  explicit EchoTarget(std::function<void(const std::string&)> report = {});
  ~EchoTarget();
  EchoTarget(const EchoTarget&) = delete;
  EchoTarget& operator=(const EchoTarget&) = delete;

  // 127.0.0.1:<port>
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_; }

 private:
  void Accept();
  void Echo(int conn);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::function<void(const std::string&)> report_;
  std::mutex m_;
  std::set<int> open_;                // connections being served; guarded by m_
  std::vector<std::thread> threads_;  // guarded by m_
  std::thread acceptor_;
};

}  // namespace devserver
