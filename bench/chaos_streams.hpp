#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

// Checksummed streams for the chaos run: every byte of a relay's stream is a function of the
// relay's key and the byte's offset, so each end checks every byte it receives, wherever it was.
namespace chaos {

// Byte `offset` of the stream `key`.
void StreamBytes(std::uint64_t key, std::uint64_t offset, std::span<std::uint8_t> out);
// How many bytes of `got`, taken as the stream `key` from `offset`, differ from it.
std::uint64_t CountCorrupted(std::uint64_t key, std::uint64_t offset, std::span<const std::uint8_t> got);

// What a target does with a relay; the server's side puts it in the key's top byte.
enum class TargetPlay : std::uint8_t {
  Stream = 0,      // sends its stream until the relay ends, checks what comes
  Finish = 1,      // sends kFinishBytes of its stream, then ends its side cleanly
  Reset = 2,       // resets the connection after kFinishBytes received
  StopReading = 3  // stops reading after kFinishBytes received, and holds the connection
};
inline constexpr std::uint64_t kFinishBytes = 4 * 1024 * 1024;
inline std::uint64_t KeyOf(std::uint64_t relay, TargetPlay play) {
  return (static_cast<std::uint64_t>(play) << 56) | relay;
}
inline TargetPlay PlayOf(std::uint64_t key) { return static_cast<TargetPlay>(key >> 56); }
// The stream each way: the server's to the target, the target's to the server.
inline std::uint64_t ToTarget(std::uint64_t key) { return key * 2; }
inline std::uint64_t ToServer(std::uint64_t key) { return key * 2 + 1; }

// What the target saw of one relay.
struct TargetSide {
  std::uint64_t received = 0;
  std::uint64_t corrupted = 0;
  std::uint64_t sent = 0;
  bool ended = false;
  bool endedCleanly = false;  // the end of the stream, not a reset or an error
};

// A TCP target on a listening socket (made in the agent's namespace) with a thread per relay:
// the first 8 bytes name the relay's key, the rest is the server's stream.
class StreamTarget {
 public:
  // `rate` bytes per second each relay sends.
  StreamTarget(int listener, std::uint64_t rate);
  ~StreamTarget();
  StreamTarget(const StreamTarget&) = delete;
  StreamTarget& operator=(const StreamTarget&) = delete;

  // The relay's figures once its connection has ended, waiting up to `timeout` for that.
  TargetSide Wait(std::uint64_t key, std::chrono::milliseconds timeout);
  // Ends every connection that is still open (a target that stopped reading, at the run's end).
  void ResetAll();

 private:
  void Accept();
  void Serve(int conn);

  int listener_;
  std::uint64_t rate_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::uint64_t, TargetSide> sides_;  // guarded by m_
  std::map<int, bool> open_;                   // guarded by m_
  int serving_ = 0;                            // guarded by m_
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
};

}  // namespace chaos
