/*
 * Builds the connection parameters that every service shares from configuration, clamping each
 * numeric setting into its range or replacing it with a default when it is out of range.
 */
#include "program/base_parameters.hpp"

#include <algorithm>
#include <chrono>

#include "config/config.hpp"

namespace program {
namespace {

constexpr std::int64_t kMinBufferSize = 4096;
constexpr std::int64_t kMaxBufferSize = 1048576;
constexpr std::int64_t kMaxFileSize = 8589934592;
constexpr std::int32_t kMinTriggerDelay = 1000;
constexpr std::int32_t kMaxTriggerDelay = 60000;
constexpr std::int64_t kDefaultMaxRelays = 100000;

// Held inside what a duration can hold, so that no setting overflows it.
extender::ClientParameters::duration seconds(std::string_view key, std::int64_t fallback) {
  using duration = extender::ClientParameters::duration;
  // The largest whole number of seconds that a duration can hold. Settings beyond plus or minus
  // this limit are pulled back to it before the conversion.
  constexpr std::int64_t limit = std::chrono::duration_cast<std::chrono::seconds>(duration::max()).count();
  return std::chrono::seconds(std::clamp(config::GetIntWithDefault(key, fallback), -limit, limit));
}

std::int64_t maxFileSize() {
  // The setting is in kilobytes. Example: 20000000 is clamped to 8388608, which gives 8589934592
  // bytes; a negative value gives 0.
  std::int64_t kb = config::GetIntWithDefault("web_filetransfer.max_file_size_in_kb", 1048576);
  // Clamped before the multiplication so that a huge setting cannot overflow.
  return std::clamp<std::int64_t>(kb, 0, kMaxFileSize / 1024) * 1024;
}

}  // namespace

extender::ClientParameters baseClientParameters() {
  extender::ClientParameters p;
  // The buffer size is held between 4096 and 1048576, so a setting of 100 becomes 4096.
  p.MaxBufferSize = std::clamp<std::int64_t>(
      config::GetIntWithDefault("web_filetransfer.max_buffer_size", 262144), kMinBufferSize, kMaxBufferSize);
  p.MaxFileSize = maxFileSize();
  // The setting is taken as a 32-bit value first, as the wire field is one.
  auto delay = static_cast<std::int32_t>(config::GetIntWithDefault("web_filetransfer.file_transfer_trigger_delay", 1000));
  // A value of 500 becomes 1000, and 90000 becomes 60000.
  p.TriggerDelay = std::clamp(delay, kMinTriggerDelay, kMaxTriggerDelay);
  // File transfer needs both the switch on and a non-empty directory setting.
  p.CarrierFileTransferEnabled =
      config::GetBoolWithDefault("web_filetransfer.enable_file_transfer", true) &&
      !config::GetStringWithDefault("web_filetransfer.morvane_file_transfer_dir", "/opt/morvane/filetransfer").empty();

  auto udpTimeout = seconds("udp_connection_timeout_sec", 30);
  // Anything under one second, including zero and negative values, gives 10 seconds rather than 1.
  p.UDPConnectionTimeout = udpTimeout < std::chrono::seconds(1) ? std::chrono::seconds(10) : udpTimeout;
  std::int64_t maxRelays = config::GetIntWithDefault("max_relays", kDefaultMaxRelays);
  // Zero or negative values fall back to the default count.
  p.MaxRelays = maxRelays > 0 ? maxRelays : kDefaultMaxRelays;

  p.TrustAnchorCertificate = config::GetString("API_CA_CRT");
  // Both keep-alive and handshake settings default to zero and are bounded only by seconds().
  p.WsHandshakeTimeout = seconds("ws_handshake_timeout_sec", 0);
  p.WsKeepAliveInterval = seconds("ws_keepalive_interval_sec", 0);
  p.ClientID = config::GetString("auth_credentials_client_id");
  p.ClientSecret = config::GetString("auth_credentials_client_secret");
  p.AllowLoopBackTarget = config::GetBool("allow_connect_to_loopback");
  p.AllowLocalTarget = config::GetBool("allow_connect_to_local_addresses");
  p.TargetBlacklist = config::GetString("target_blacklist");
  // Whole seconds since the epoch at the moment of the call.
  p.ExtenderStartTimeUTC =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return p;
}

}  // namespace program
