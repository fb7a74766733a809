/*
 * Implements the label names and the registry's locked parts. Rare events go into maps under m_,
 * while loop lag uses relaxed atomics like the hot counters. Read copies the atomics without the
 * lock and then the maps under it, so a snapshot is not one instant across all counters. OpenRelay
 * gives at most one RelayClosed for each RelayOpened.
 */
#include "metrics/registry.hpp"

#include <algorithm>

namespace metrics {

std::string_view Name(RelayKind kind) { return kind == RelayKind::Tcp ? "tcp" : "udp"; }

std::string_view Name(Direction direction) {
  return direction == Direction::TargetToServer ? "target_to_server" : "server_to_target";
}

std::string_view Name(DialRefusal reason) {
  // The names follow the enum's order, one for each of the kDialRefusals values.
  static constexpr std::array<std::string_view, kDialRefusals> kNames = {
      "network", "busy", "target", "admission", "target_connect", "data_connection", "registration", "reply"};
  return kNames[static_cast<std::size_t>(reason)];
}

void Registry::SetControlConnection(std::string_view service, std::string_view instance, bool up) {
  std::lock_guard lock(m_);
  // Once a key is seen it stays; later calls only change its up flag, so down connections remain
  // listed.
  control_[{std::string(service), std::string(instance)}] = up;
}

void Registry::CountReconnect(std::string_view service) {
  std::lock_guard lock(m_);
  ++reconnects_[std::string(service)];
}

void Registry::SetCertificateExpiry(std::int64_t unixSeconds) {
  std::lock_guard lock(m_);
  certificateExpiry_ = unixSeconds;
}

void Registry::AddLoopLag(std::chrono::nanoseconds lag) {
  const double seconds = std::chrono::duration<double>(lag).count();
  std::size_t bucket = 0;
  while (bucket < kLoopLagBounds.size() && seconds > kLoopLagBounds[bucket]) ++bucket;
  loopLag_[bucket].value.fetch_add(1, std::memory_order_relaxed);
  // A negative lag counts in bucket 0 but adds nothing to the sum.
  loopLagNanoseconds_.value.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(lag.count(), 0)),
                                      std::memory_order_relaxed);
}

Snapshot Registry::Read() const {
  Snapshot s;
  auto load = [](const auto& line) { return line.value.load(std::memory_order_relaxed); };
  s.dials = load(dials_);
  for (std::size_t i = 0; i < kDialRefusals; ++i) s.refused[i] = load(refused_[i]);
  for (std::size_t k = 0; k < kRelayKinds; ++k) {
    s.open[k] = load(open_[k]);
    for (std::size_t d = 0; d < kDirections; ++d) s.bytes[k][d] = load(bytes_[k][d]);
  }
  for (std::size_t b = 0; b < kLoopLagBuckets; ++b) s.loopLag[b] = load(loopLag_[b]);
  s.loopLagSeconds = static_cast<double>(load(loopLagNanoseconds_)) / 1e9;
  std::lock_guard lock(m_);
  // The map is ordered, so connections come out sorted by service and then by instance.
  for (const auto& [key, up] : control_) s.control.push_back({key.first, key.second, up});
  s.reconnects.assign(reconnects_.begin(), reconnects_.end());
  s.certificateExpiry = certificateExpiry_;
  return s;
}

Registry& Process() {
  static Registry registry;
  return registry;
}

void OpenRelay::Open(RelayKind kind) {
  if (kind_) return;
  kind_ = kind;
  Process().RelayOpened(kind);
}

void OpenRelay::Close() {
  if (!kind_) return;
  Process().RelayClosed(*kind_);
  kind_.reset();
}

}  // namespace metrics
