/*
 * Renders the parameters as one log line, leaving out the client secret, the UDP connection
 * timeout and several other fields, such as the relay limit and the start time.
 */
#include "extender/client_parameters.hpp"

#include "textfmt/textfmt.hpp"

namespace extender {

std::string ClientParameters::String() const {
  // With no cookie pinned, the cookie field is logged as two bare quotes.
  std::string cookie = Cookie ? Cookie->String() : "";
  // Durations go through DurationString rather than raw tick counts; the two target booleans use
  // %t and are printed without quotes.
  return textfmt::Sprintf(
      "base_url: '%s' trust_anchor_certificate: '%s' ws_handshake_timeout: '%s' ws_keepalive_interval: '%s' "
      "client_id: '%s' protocol: '%s' csr: '%s' allow_loopback_target: %t allow_local_target: %t "
      "target_blacklist: '%s' cookie: '%s' service_identifier: '%s' carrier_file_transfer_enabled: '%v' "
      "max_buffer_size: '%d' max_file_size: '%d' trigger_delay: '%d'",
      BaseURL, TrustAnchorCertificate, textfmt::DurationString(WsHandshakeTimeout),
      textfmt::DurationString(WsKeepAliveInterval), ClientID, Protocol, CSR, AllowLoopBackTarget, AllowLocalTarget,
      TargetBlacklist, cookie, ServiceIdentifier, CarrierFileTransferEnabled, MaxBufferSize, MaxFileSize,
      TriggerDelay);
}

}  // namespace extender
