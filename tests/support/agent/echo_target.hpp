#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace devserver {

// A TCP echo server on 127.0.0.1 that serves one connection at a time on a thread of its own.
class EchoTarget {
 public:
  // `report` hears about each connection; it is called on the echo thread.
  explicit EchoTarget(std::function<void(const std::string&)> report = {});
  ~EchoTarget();
  EchoTarget(const EchoTarget&) = delete;
  EchoTarget& operator=(const EchoTarget&) = delete;

  // 127.0.0.1:<port>
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_; }

 private:
  void Serve();

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex m_;
  int current_ = -1;  // the connection being served; guarded by m_
  std::function<void(const std::string&)> report_;
  std::thread thread_;
};

}  // namespace devserver
