/*
 * Checks ClientParameters::String. Fields appear in a fixed order as "name: 'value'", durations
 * are printed so that 90s shows as '1m30s', and the cookie shows as name=value. Unset CSR and
 * local-target fields show their defaults, and ClientSecret and UDPConnectionTimeout are left out.
 * AllowLoopBackTarget prints unquoted while CarrierFileTransferEnabled is quoted.
 */
#include <gtest/gtest.h>

#include "extender/client_parameters.hpp"

using namespace std::chrono_literals;

TEST(ClientParameters, TextFormShowsEverythingButTheSecretAndTheUdpTimeout) {
  extender::ClientParameters p;
  p.BaseURL = "wss://server/extender-service";
  p.TrustAnchorCertificate = "PEM";
  p.WsHandshakeTimeout = 90s;
  p.WsKeepAliveInterval = 10s;
  p.UDPConnectionTimeout = 17s;
  p.ClientID = "id";
  p.ClientSecret = "very-secret";
  p.Protocol = "ssh-proxy";
  p.AllowLoopBackTarget = true;
  p.TargetBlacklist = "10.0.0.1";
  p.Cookie = haresolver::Cookie{"LB", "x"};
  p.ServiceIdentifier = "app-1";
  p.CarrierFileTransferEnabled = true;
  p.MaxBufferSize = 262144;
  p.MaxFileSize = 1024;
  p.TriggerDelay = 1000;
  EXPECT_EQ(p.String(),
            "base_url: 'wss://server/extender-service' trust_anchor_certificate: 'PEM' ws_handshake_timeout: '1m30s' "
            "ws_keepalive_interval: '10s' client_id: 'id' protocol: 'ssh-proxy' csr: '' allow_loopback_target: true "
            "allow_local_target: false target_blacklist: '10.0.0.1' cookie: 'LB=x' service_identifier: 'app-1' "
            "carrier_file_transfer_enabled: 'true' max_buffer_size: '262144' max_file_size: '1024' trigger_delay: '1000'");
  // With no cookie the field stays in the text with an empty value.
  p.Cookie.reset();
  EXPECT_NE(p.String().find("cookie: ''"), std::string::npos);
  EXPECT_EQ(p.String().find("very-secret"), std::string::npos);
  EXPECT_EQ(p.String().find("17s"), std::string::npos);
}
