/*
 * Checks how program::baseClientParameters turns the configuration written by the Assembly fixture
 * into extender::ClientParameters: first the values an empty configuration gives, then, key by
 * key, whether a setting is copied as it is, limited to a range or replaced by a fallback.
 */
#include <chrono>

#include "fixture.hpp"
#include "program/base_parameters.hpp"

namespace assemblytest {
namespace {

using namespace std::chrono_literals;
using BaseParameters = Assembly;

TEST_F(BaseParameters, DefaultsFromAnEmptyConfiguration) {
  Configure("");
  // Taken in whole seconds before the call, so the start time recorded during the call must fall
  // between this and five seconds later.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto p = program::baseClientParameters();
  EXPECT_EQ(p.UDPConnectionTimeout, 30s);
  EXPECT_EQ(p.WsHandshakeTimeout, 0s);
  EXPECT_EQ(p.WsKeepAliveInterval, 0s);
  EXPECT_EQ(p.MaxBufferSize, 262144);
  EXPECT_EQ(p.MaxFileSize, 1073741824);
  EXPECT_EQ(p.TriggerDelay, 1000);
  EXPECT_TRUE(p.CarrierFileTransferEnabled);
  EXPECT_FALSE(p.AllowLoopBackTarget);
  EXPECT_FALSE(p.AllowLocalTarget);
  EXPECT_GE(p.ExtenderStartTimeUTC, before.count());
  EXPECT_LE(p.ExtenderStartTimeUTC, before.count() + 5);
  EXPECT_TRUE(p.BaseURL.empty() && p.Protocol.empty() && p.CSR.empty() && !p.Cookie && p.DockerVersion.empty());
}

TEST_F(BaseParameters, SettingsAreCopiedAndClamped) {
  // Each toml string is the entire configuration for its case. Worked limits: a UDP timeout of 0
  // or -4 gives 10s, not the 30s an absent key gives, while 1 is kept; a buffer size of 100 rises
  // to 4096 and 2000000 falls to 1048576.
  struct Case {
    std::string toml;
    std::function<void(const extender::ClientParameters&)> check;
  };
  // File sizes are given in KB and multiplied by 1024, so 10 gives 10240, -1 gives 0 and a huge
  // value stops at 8589934592; a trigger delay of 0 gives 1000 and 70000 gives 60000, while
  // 4294968296, which is 2^32 + 1000, gives 1000, the value of its low 32 bits.
  const std::vector<Case> cases = {
      {"udp_connection_timeout_sec = 0", [](auto& p) { EXPECT_EQ(p.UDPConnectionTimeout, 10s); }},
      {"udp_connection_timeout_sec = -4", [](auto& p) { EXPECT_EQ(p.UDPConnectionTimeout, 10s); }},
      {"udp_connection_timeout_sec = 1", [](auto& p) { EXPECT_EQ(p.UDPConnectionTimeout, 1s); }},
      {"ws_handshake_timeout_sec = 7\nws_keepalive_interval_sec = 20",
       [](auto& p) {
         EXPECT_EQ(p.WsHandshakeTimeout, 7s);
         EXPECT_EQ(p.WsKeepAliveInterval, 20s);
       }},
      {"ws_handshake_timeout_sec = 9223372036854775807",
       [](auto& p) { EXPECT_GT(p.WsHandshakeTimeout, 100 * 365 * 24h) << "held, not wrapped"; }},
      {"[web_filetransfer]\nmax_buffer_size = 100", [](auto& p) { EXPECT_EQ(p.MaxBufferSize, 4096); }},
      {"[web_filetransfer]\nmax_buffer_size = 2000000", [](auto& p) { EXPECT_EQ(p.MaxBufferSize, 1048576); }},
      {"[web_filetransfer]\nmax_file_size_in_kb = -1", [](auto& p) { EXPECT_EQ(p.MaxFileSize, 0); }},
      {"[web_filetransfer]\nmax_file_size_in_kb = 10", [](auto& p) { EXPECT_EQ(p.MaxFileSize, 10240); }},
      {"[web_filetransfer]\nmax_file_size_in_kb = 9223372036854775807",
       [](auto& p) { EXPECT_EQ(p.MaxFileSize, 8589934592); }},
      {"[web_filetransfer]\nfile_transfer_trigger_delay = 0", [](auto& p) { EXPECT_EQ(p.TriggerDelay, 1000); }},
      {"[web_filetransfer]\nfile_transfer_trigger_delay = 70000", [](auto& p) { EXPECT_EQ(p.TriggerDelay, 60000); }},
      {"[web_filetransfer]\nfile_transfer_trigger_delay = 4294968296",
       [](auto& p) { EXPECT_EQ(p.TriggerDelay, 1000) << "read as a 32-bit value first"; }},
      {"[web_filetransfer]\nmorvane_file_transfer_dir = \"\"",
       [](auto& p) { EXPECT_FALSE(p.CarrierFileTransferEnabled); }},
      {"[web_filetransfer]\nenable_file_transfer = false",
       [](auto& p) { EXPECT_FALSE(p.CarrierFileTransferEnabled); }},
      {"auth_credentials_client_id = \"cid\"\nauth_credentials_client_secret = \"sec\"\n"
       "allow_connect_to_loopback = true\nallow_connect_to_local_addresses = true\ntarget_blacklist = \"10.0.0.0/8\"\n"
       "API_CA_CRT = \"anchor\"",
       [](auto& p) {
         EXPECT_EQ(p.ClientID, "cid");
         EXPECT_EQ(p.ClientSecret, "sec");
         EXPECT_TRUE(p.AllowLoopBackTarget);
         EXPECT_TRUE(p.AllowLocalTarget);
         EXPECT_EQ(p.TargetBlacklist, "10.0.0.0/8");
         EXPECT_EQ(p.TrustAnchorCertificate, "anchor");
       }},
  };
  // SCOPED_TRACE labels any failure with the toml of its case; the added newline ends that text's
  // last line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    Configure(c.toml + "\n");
    c.check(program::baseClientParameters());
  }
}

}  // namespace
}  // namespace assemblytest
