/*
 * Relays TCP connections from a listener to one fixed address, delaying each chunk to mimic a slow
 * link, and can refuse connections for a while. The acceptor thread starts a detached Serve thread
 * per client, and Serve runs both directions at once. Each direction is a reader that queues
 * chunks stamped with a due time and a sender that waits until that time before writing. The open
 * descriptors and the serving count, both under `m_`, let Kill and the destructor reset every live
 * connection and wait for the Serve threads to finish.
 */
#include "chaos_forwarder.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <system_error>

namespace chaos {
namespace {

using clock_type = std::chrono::steady_clock;

// Loops over partial sends. MSG_NOSIGNAL turns a write to a closed peer into an error instead of
// SIGPIPE.
bool SendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

void ResetConnection(int fd) {
  // Zero linger makes the later close send a reset rather than an orderly end. The shutdown wakes
  // any thread blocked on the socket; the caller still closes it.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::shutdown(fd, SHUT_RDWR);
}

sockaddr_in Address(const char* address, unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  return addr;
}

int Listen(int fd, const char* address, unsigned short port) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto addr = Address(address, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    throw std::system_error(errno, std::generic_category(), std::string("listen on ") + address);
  }
  return fd;
}

// One direction of a connection: a reader that stamps each chunk with when it may go on, and a
// sender that keeps to those times.
struct Forwarder::Pipe {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<clock_type::time_point, std::vector<char>>> chunks;
  bool ended = false;
};

Forwarder::Forwarder(int listener, sockaddr_in to, std::function<int()> makeSocket, Delay delay, unsigned seed)
    : listener_(listener), to_(to), makeSocket_(std::move(makeSocket)), delay_(delay), random_(seed) {
  acceptor_ = std::thread([this] { Accept(); });
}

// Shutting the listener down makes accept fail so the acceptor exits. Resetting the open
// descriptors ends the detached Serve threads, and the wait keeps `this` alive until none of them
// still uses it.
Forwarder::~Forwarder() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  std::unique_lock lock(m_);
  for (int fd : open_) ResetConnection(fd);
  served_.wait(lock, [this] { return serving_ == 0; });
  ::close(listener_);
}

std::chrono::milliseconds Forwarder::NextDelay() {
  std::lock_guard lock(m_);
  // A zero mean gives no delay even when jitter is set. With mean 20 and jitter 10 the delay is 10
  // to 30 ms, and it is never below 0.
  if (delay_.mean.count() == 0) return {};
  std::uniform_int_distribution<long> spread(-delay_.jitter.count(), delay_.jitter.count());
  return std::max(std::chrono::milliseconds(0), delay_.mean + std::chrono::milliseconds(spread(random_)));
}

void Forwarder::Kill(std::chrono::milliseconds downFor) {
  std::lock_guard lock(m_);
  // Live connections are reset at once, and Accept refuses new ones until the deadline; the
  // listener stays open.
  downUntil_ = clock_type::now() + downFor;
  for (int fd : open_) ResetConnection(fd);
}

void Forwarder::Accept() {
  while (!stopping_) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(m_);
    if (clock_type::now() < downUntil_) {
      ResetConnection(client);
      ::close(client);
      continue;
    }
    open_.insert(client);
    // Counted under the lock before the thread is detached, so the destructor cannot miss it.
    ++serving_;
    std::thread([this, client] { Serve(client); }).detach();
  }
}

void Forwarder::Serve(int client) {
  int server = makeSocket_();
  {
    std::lock_guard lock(m_);
    open_.insert(server);
  }
  bool connected = ::connect(server, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) == 0;
  auto relay = [this](int from, int to) {
    Pipe pipe;
    std::thread sender([&] {
      while (true) {
        std::unique_lock lock(pipe.m);
        pipe.cv.wait(lock, [&] { return pipe.ended || !pipe.chunks.empty(); });
        // The loop leaves only once the reader has ended and every queued chunk has gone out.
        if (pipe.chunks.empty()) break;
        auto [due, chunk] = std::move(pipe.chunks.front());
        pipe.chunks.pop_front();
        lock.unlock();
        std::this_thread::sleep_until(due);
        if (!SendAll(to, chunk.data(), chunk.size())) {
          // A failed write resets the reading side so its recv returns and that direction stops.
          ResetConnection(from);
          break;
        }
      }
      ::shutdown(to, SHUT_WR);
    });
    clock_type::time_point last{};
    std::vector<char> buffer(64 * 1024);
    while (true) {
      ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        // A reset on one side is passed on as a reset.
        if (n < 0) ResetConnection(to);
        break;
      }
      // Due times never go down. If a chunk is due at t+30 and the next, read at t+5 with a 10 ms
      // delay, would be due at t+15, it gets t+30 instead.
      last = std::max(last, clock_type::now() + NextDelay());
      std::lock_guard lock(pipe.m);
      pipe.chunks.emplace_back(last, std::vector<char>(buffer.begin(), buffer.begin() + n));
      pipe.cv.notify_one();
    }
    {
      std::lock_guard lock(pipe.m);
      pipe.ended = true;
      pipe.cv.notify_one();
    }
    sender.join();
  };
  if (connected) {
    std::thread back([&] { relay(server, client); });
    relay(client, server);
    back.join();
  } else {
    ResetConnection(client);
  }
  // The descriptors leave the set before they are closed, so Kill never resets a closed or reused
  // one.
  std::lock_guard lock(m_);
  open_.erase(client);
  open_.erase(server);
  ::close(client);
  ::close(server);
  --serving_;
  served_.notify_all();
}

}  // namespace chaos
