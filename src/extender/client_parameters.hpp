#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "haresolver/resolver.hpp"

namespace extender {

// The time limit of a write on the control connection while no keepalive runs (with one, the
// keepalive's timeout applies): a server that takes nothing of a message for this long is taken
// for gone, and the connection is made anew.
inline constexpr std::chrono::seconds kControlWriteTimeout{30};

// The connection parameters of one service; completed per server instance by the service
// connection (service identifier, cookie, certificate request).
struct ClientParameters {
  using duration = std::chrono::steady_clock::duration;

  std::string BaseURL;  // control connection; data connections go below it
  std::string TrustAnchorCertificate;  // PEM
  duration WsHandshakeTimeout{};  // 0 or less: 10 seconds
  duration WsKeepAliveInterval{};  // 0: no keepalive
  duration UDPConnectionTimeout{};  // idle limit of a UDP target socket
  std::string ClientID;
  std::string ClientSecret;
  std::string Protocol;  // the service's name
  std::string CSR;  // PEM certificate request, or empty
  bool AllowLoopBackTarget = false;
  bool AllowLocalTarget = false;
  std::string TargetBlacklist;
  std::optional<haresolver::Cookie> Cookie;  // pins the connections to one server instance
  std::string ServiceIdentifier;
  std::int64_t ExtenderStartTimeUTC = 0;  // seconds since the Unix epoch
  std::string DockerVersion;
  std::int64_t MaxBufferSize = 0;
  std::int64_t MaxFileSize = 0;
  std::int32_t TriggerDelay = 0;  // milliseconds
  bool CarrierFileTransferEnabled = false;
  std::int64_t MaxRelays = 100000;  // relays at once; dials beyond are refused
  duration ControlWriteTimeout = kControlWriteTimeout;  // not configured; tests shorten it

  // For log lines: never the secret (nor the UDP timeout).
  std::string String() const;
};

}  // namespace extender
