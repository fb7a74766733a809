#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "secsh/marshal.hpp"
#include "support/dev_server.hpp"

// Control frames as the development server's test-facing classes read and write them.
namespace devserver {

struct Frame {
  std::uint8_t number = 0;
  std::vector<std::uint8_t> payload;
};

// Number, 4-byte big-endian length, payload; nothing else is a frame.
inline std::optional<Frame> ParseFrame(const std::vector<std::uint8_t>& message) {
  if (message.size() < 5) return std::nullopt;
  std::uint32_t length = std::uint32_t{message[1]} << 24 | std::uint32_t{message[2]} << 16 |
                         std::uint32_t{message[3]} << 8 | message[4];
  if (message.size() - 5 != length) return std::nullopt;
  return Frame{message[0], {message.begin() + 5, message.end()}};
}

template <class Record>
std::vector<std::uint8_t> Encode(const Record& record) {
  return secsh::Marshal(record).value;
}

// Runs `work` on the peer's connection and waits for its result: for test threads.
template <class T>
T OnServer(Peer& peer, asio::awaitable<T> work) {
  return asio::co_spawn(peer.Executor(), std::move(work), asio::use_future).get();
}

}  // namespace devserver
