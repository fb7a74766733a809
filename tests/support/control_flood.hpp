#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "support/relay_server.hpp"

namespace devserver {

// Sends `count` frames of `number` on the server's control connection from a thread of its own,
// which blocks as the server's writes do once the client takes nothing; stops at the first frame
// that cannot be sent.
class ControlFlood {
 public:
  ControlFlood(RelayServer& server, std::uint8_t number, std::vector<std::uint8_t> payload, std::size_t count)
      : thread_([this, &server, number, payload = std::move(payload), count] {
          for (std::size_t i = 0; i < count && server.SendControl(number, payload); ++i) ++sent_;
          done_ = true;
        }) {}
  ~ControlFlood() { thread_.join(); }
  ControlFlood(const ControlFlood&) = delete;
  ControlFlood& operator=(const ControlFlood&) = delete;

  std::size_t Sent() const { return sent_; }
  // Every frame went out, or one could not.
  bool Done() const { return done_; }

 private:
  std::atomic<std::size_t> sent_ = 0;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

}  // namespace devserver
