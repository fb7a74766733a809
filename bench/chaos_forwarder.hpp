#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

// A TCP forwarder on the path between the agent and a server: every chunk waits a delay with
// jitter before it goes on (in order), and the forwarder can play a server that dies: every
// connection reset and new ones refused for a while.
namespace chaos {

struct Delay {
  std::chrono::milliseconds mean{0};
  std::chrono::milliseconds jitter{0};
};

class Forwarder {
 public:
  // Accepts on `listener` (bound and listening, in whichever namespace made it) and connects each
  // connection to `to` through a socket that `makeSocket` gives.
  Forwarder(int listener, sockaddr_in to, std::function<int()> makeSocket, Delay delay, unsigned seed);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Resets every connection and refuses new ones until `downFor` has passed.
  void Kill(std::chrono::milliseconds downFor);

 private:
  struct Pipe;
  void Accept();
  void Serve(int client);
  std::chrono::milliseconds NextDelay();

  int listener_;
  sockaddr_in to_;
  std::function<int()> makeSocket_;
  Delay delay_;
  std::mutex m_;
  std::mt19937 random_;                 // guarded by m_
  std::set<int> open_;                  // guarded by m_
  int serving_ = 0;                     // connections whose threads run; guarded by m_
  std::condition_variable_any served_;
  std::chrono::steady_clock::time_point downUntil_{};  // guarded by m_
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
};

// Ends a TCP connection with a reset rather than the end of its stream.
void ResetConnection(int fd);

// A listening TCP socket on `address`:`port` made by `makeSocket`.
int Listen(int socket, const char* address, unsigned short port);
sockaddr_in Address(const char* address, unsigned short port);

}  // namespace chaos
