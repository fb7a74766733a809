#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the agent counts for its operators. The relay path only ever adds to relaxed atomics of
// their own cache lines; the rare events (control connections, reconnects, the certificate) take
// a short lock.
namespace metrics {

enum class RelayKind : std::size_t { Tcp, Udp };
inline constexpr std::size_t kRelayKinds = 2;

enum class Direction : std::size_t { TargetToServer, ServerToTarget };
inline constexpr std::size_t kDirections = 2;

// The step of a dial that refused it or failed.
enum class DialRefusal : std::size_t {
  Network,         // a network other than tcp and udp
  Busy,            // too many dials in progress
  Target,          // the target address is invalid, unresolvable or refused by the policy
  Admission,       // the relay table refused it: its ID is in use or the relay limit is reached
  TargetConnect,   // the TCP target did not accept, or its peer failed the policy
  DataConnection,  // the data connection to the server could not be opened
  Registration,    // the data connection's registration failed
  Reply,           // the dial's answer could not be sent
};
inline constexpr std::size_t kDialRefusals = 8;

// Upper bounds, in seconds, of the buckets of the io threads' event loop lag; the last bucket
// takes the rest.
inline constexpr std::array<double, 8> kLoopLagBounds = {0.001, 0.005, 0.025, 0.1, 0.5, 1, 5, 30};
inline constexpr std::size_t kLoopLagBuckets = kLoopLagBounds.size() + 1;

std::string_view Name(RelayKind kind);
std::string_view Name(Direction direction);
std::string_view Name(DialRefusal reason);

// The values at one moment, for the exposition and the health answer.
struct Snapshot {
  struct ControlConnection {
    std::string service;
    std::string instance;
    bool up = false;
  };
  std::uint64_t dials = 0;
  std::array<std::uint64_t, kDialRefusals> refused{};
  std::array<std::int64_t, kRelayKinds> open{};
  std::array<std::array<std::uint64_t, kDirections>, kRelayKinds> bytes{};
  // Every connection seen so far, by service and instance.
  std::vector<ControlConnection> control;
  // Reconnects by service.
  std::vector<std::pair<std::string, std::uint64_t>> reconnects;
  // The agent's certificate's end of validity, in unix seconds; none without a certificate.
  std::optional<std::int64_t> certificateExpiry;
  // Loop lag samples per bucket (not cumulative) and their sum.
  std::array<std::uint64_t, kLoopLagBuckets> loopLag{};
  double loopLagSeconds = 0;
};

class Registry {
 public:
  void CountDial() { dials_.value.fetch_add(1, std::memory_order_relaxed); }
  void CountRefusal(DialRefusal reason) {
    refused_[static_cast<std::size_t>(reason)].value.fetch_add(1, std::memory_order_relaxed);
  }
  void RelayOpened(RelayKind kind) { open_[static_cast<std::size_t>(kind)].value.fetch_add(1, std::memory_order_relaxed); }
  void RelayClosed(RelayKind kind) { open_[static_cast<std::size_t>(kind)].value.fetch_sub(1, std::memory_order_relaxed); }
  // Called once per message or read, with its size.
  void AddRelayed(RelayKind kind, Direction direction, std::size_t n) {
    bytes_[static_cast<std::size_t>(kind)][static_cast<std::size_t>(direction)].value.fetch_add(
        n, std::memory_order_relaxed);
  }

  void SetControlConnection(std::string_view service, std::string_view instance, bool up);
  void CountReconnect(std::string_view service);
  void SetCertificateExpiry(std::int64_t unixSeconds);
  // How late the event loop ran a timer that was due.
  void AddLoopLag(std::chrono::nanoseconds lag);

  Snapshot Read() const;

 private:
  // One cache line each, so that io threads adding to different counters do not contend.
  template <class T>
  struct alignas(64) Line {
    std::atomic<T> value{0};
  };

  Line<std::uint64_t> dials_;
  std::array<Line<std::uint64_t>, kDialRefusals> refused_;
  std::array<Line<std::int64_t>, kRelayKinds> open_;
  std::array<std::array<Line<std::uint64_t>, kDirections>, kRelayKinds> bytes_;
  std::array<Line<std::uint64_t>, kLoopLagBuckets> loopLag_;
  Line<std::uint64_t> loopLagNanoseconds_;

  mutable std::mutex m_;
  std::map<std::pair<std::string, std::string>, bool> control_;  // guarded by m_
  std::map<std::string, std::uint64_t> reconnects_;               // guarded by m_
  std::optional<std::int64_t> certificateExpiry_;                 // guarded by m_
};

// The process's registry, which the agent's hooks count into.
Registry& Process();

// One open relay of its kind in the process's registry, from Open() until Close() or the end of
// this value; repeating either does nothing.
class OpenRelay {
 public:
  OpenRelay() = default;
  ~OpenRelay() { Close(); }
  OpenRelay(const OpenRelay&) = delete;
  OpenRelay& operator=(const OpenRelay&) = delete;

  void Open(RelayKind kind);
  void Close();

 private:
  std::optional<RelayKind> kind_;
};

}  // namespace metrics
