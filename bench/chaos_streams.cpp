/*
 * Generates and checks the keyed byte streams and runs the target end of each relay. The acceptor
 * thread starts a detached Serve thread for each connection, counted in serving_ and recorded in
 * open_. Serve reads the 8-byte key and sends the target's stream from a second thread, while the
 * first thread reads and checks the server's stream. It then stores its figures in sides_ and
 * wakes Wait. The destructor stops accepting, resets what is still open and waits for serving_ to
 * reach zero.
 */
#include "chaos_streams.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "chaos_forwarder.hpp"

namespace chaos {
namespace {

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// recv may return fewer bytes than asked, hence the loop. The result is false on a reset, an error
// or the end of the stream before n bytes.
bool ReadExactly(int fd, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

void StreamBytes(std::uint64_t key, std::uint64_t offset, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size();) {
    std::uint64_t at = offset + i;
    // Each aligned 8-byte group shares one word, read from its low byte up. Offset 13 is byte 5 of
    // group 1, so a span that starts there fills bytes 5 to 7 and then moves to group 2.
    std::uint64_t word = Mix(key ^ Mix(at / 8));
    for (std::uint64_t b = at % 8; b < 8 && i < out.size(); ++b, ++i) out[i] = static_cast<std::uint8_t>(word >> (b * 8));
  }
}

std::uint64_t CountCorrupted(std::uint64_t key, std::uint64_t offset, std::span<const std::uint8_t> got) {
  std::vector<std::uint8_t> expected(got.size());
  StreamBytes(key, offset, expected);
  std::uint64_t corrupted = 0;
  for (std::size_t i = 0; i < got.size(); ++i) corrupted += got[i] != expected[i];
  return corrupted;
}

StreamTarget::StreamTarget(int listener, std::uint64_t rate) : listener_(listener), rate_(rate) {
  acceptor_ = std::thread([this] { Accept(); });
}

StreamTarget::~StreamTarget() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  // The reset comes after join, so no connection can be added after the sweep. The wait that
  // follows lets the detached Serve threads finish using members.
  ResetAll();
  std::unique_lock lock(m_);
  cv_.wait(lock, [this] { return serving_ == 0; });
  ::close(listener_);
}

void StreamTarget::ResetAll() {
  std::lock_guard lock(m_);
  for (auto& [fd, open] : open_) {
    open = false;
    ResetConnection(fd);
  }
}

TargetSide StreamTarget::Wait(std::uint64_t key, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  // sides_[key] makes a default entry for an unseen key, so a timeout returns zeros with ended
  // false.
  cv_.wait_for(lock, timeout, [&] { return sides_[key].ended; });
  return sides_[key];
}

void StreamTarget::Accept() {
  while (!stopping_) {
    int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::lock_guard lock(m_);
    open_[conn] = true;
    // It is counted under the lock before the thread starts, so the destructor cannot see zero
    // while a thread is about to run.
    ++serving_;
    std::thread([this, conn] { Serve(conn); }).detach();
  }
}

void StreamTarget::Serve(int conn) {
  std::uint8_t header[8];
  std::uint64_t key = 0;
  bool named = ReadExactly(conn, header, sizeof header);
  if (named) std::memcpy(&key, header, sizeof key);
  TargetPlay play = PlayOf(key);
  // An unnamed connection never sends, because done starts true.
  std::atomic<bool> done{!named};
  std::atomic<std::uint64_t> sent{0};
  // The target's own stream, at its rate, until the relay ends (or kFinishBytes for Finish).
  std::thread sender([&] {
    std::vector<std::uint8_t> chunk(16 * 1024);
    auto start = std::chrono::steady_clock::now();
    while (!done) {
      if (play == TargetPlay::Finish && sent >= kFinishBytes) {
        ::shutdown(conn, SHUT_WR);
        return;
      }
      // Pacing follows the total sent: at 1000000 bytes/s, 32768 sent bytes are due 32768 µs after
      // start, so a slow send is caught up.
      auto due = start + std::chrono::microseconds(sent * 1000000 / rate_);
      std::this_thread::sleep_until(due);
      std::size_t n = chunk.size();
      // The last chunk is cut to hit kFinishBytes exactly: with 4190000 sent, it is 4304 bytes.
      if (play == TargetPlay::Finish) n = std::min<std::uint64_t>(n, kFinishBytes - sent);
      StreamBytes(ToServer(key), sent, {chunk.data(), n});
      ssize_t wrote = ::send(conn, chunk.data(), n, MSG_NOSIGNAL);
      if (wrote <= 0) return;
      sent += static_cast<std::uint64_t>(wrote);
    }
  });
  TargetSide side;
  std::vector<std::uint8_t> buffer(64 * 1024);
  while (named) {
    if (play == TargetPlay::StopReading && side.received >= kFinishBytes) {
      // Holds the connection without reading until the run resets it.
      char ignored;
      // A zero-byte recv returns at once and only reports an error, such as a reset from ResetAll.
      if (::recv(conn, &ignored, 0, 0) < 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::lock_guard lock(m_);
      if (stopping_ || !open_[conn]) break;
      continue;
    }
    ssize_t got = ::recv(conn, buffer.data(), buffer.size(), 0);
    if (got <= 0) {
      side.endedCleanly = got == 0;
      break;
    }
    side.corrupted += CountCorrupted(ToTarget(key), side.received, {buffer.data(), static_cast<std::size_t>(got)});
    side.received += static_cast<std::uint64_t>(got);
    if (play == TargetPlay::Reset && side.received >= kFinishBytes) {
      ResetConnection(conn);
      break;
    }
  }
  // done stops the sender, and the reset breaks any send that is blocked, so join cannot hang.
  done = true;
  ResetConnection(conn);
  sender.join();
  side.sent = sent;
  side.ended = true;
  std::lock_guard lock(m_);
  // Unnamed connections leave no figures. The erase and decrement happen under the lock, then the
  // notify wakes Wait and the destructor.
  if (named) sides_[key] = side;
  open_.erase(conn);
  ::close(conn);
  --serving_;
  cv_.notify_all();
}

}  // namespace chaos
