#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "configcheck/check.hpp"
#include "program/ha_resolver.hpp"
#include "unit/configcheck/configs.hpp"

namespace {

using configcheck::Finding;
using configcheck::Variant;
using namespace configchecktest;

enum class Base { None, Server, Complete };

struct Case {
  const char* name;
  Base base;            // the text in front of the snippet
  std::string snippet;  // the file ends with it
  std::vector<Finding> expected;  // lines counted from the snippet's first line
  bool ready;
  Variant variant = Variant::Zirovize;
};

const Finding kSshProxy{0, "services enabled: ssh-proxy"};
const std::string kNoService =
    "still needed: an enabled service (morvane_extender_service_enabled, morvane_ssh_proxy_enabled, "
    "morvane_ssh_mitm_enabled, morvane_rdp_proxy_enabled, morvane_rdp_mitm_enabled or morvane_instance_endpoints); "
    "without one the agent only repeats \"No clients are enabled in config file, exiting\"";
const std::string kHaFinding =
    "enable_ha_mode is on without known_lb_cookies: behind a load balancer every resolution fails with "
    "\"Resolve found conflicting HA instances\"";

void ExpectFindings(const Case& c) {
  SCOPED_TRACE(c.name);
  std::string base = c.base == Base::Complete ? Complete() : c.base == Base::Server ? ServerPart() : "";
  auto offset = static_cast<std::uint32_t>(std::count(base.begin(), base.end(), '\n'));
  auto [report, err] = configcheck::CheckText(base + c.snippet, "site.toml", c.variant);
  ASSERT_FALSE(err) << err.Message();
  std::vector<Finding> got = report.findings;
  for (auto& f : got) {
    if (f.line > 0) f.line -= offset;
  }
  EXPECT_EQ(got, c.expected);
  EXPECT_EQ(report.ready(), c.ready);
}

TEST(CheckTest, OperatorMistakesAreNamedWithTheKeyMeant) {
  const Case cases[] = {
      {"typo in a key", Base::Complete, "retry_intervall = 60\n",
       {{1, "unknown key retry_intervall: the agent ignores it; did you mean retry_interval?"}, kSshProxy}, true},
      {"typo in a section", Base::Complete, "[sharde]\nsyslog_protocol = \"udp\"\n",
       {{1, "unknown section [sharde]: the agent ignores it and its keys; did you mean [shared]?"}, kSshProxy}, true},
      {"text for a number", Base::Complete, "retry_interval = \"abc\"\n",
       {{1, "retry_interval should be an integer, not a string; the agent uses 300 instead"}, kSshProxy}, true},
      {"word for a flag", Base::Complete, "enable_ha_mode = \"yes\"\n",
       {{1, "enable_ha_mode should be true or false, not a string; the agent uses false instead"}, kSshProxy}, true},
      {"top-level key below a section", Base::Complete, "[tls]\ninsecure = true\nretry_interval = 60\n",
       {{3, "unknown key tls.retry_interval: the agent ignores it; did you mean retry_interval? A key belongs to the "
            "[section] above it"},
        kSshProxy},
       true},
      {"section key at the top", Base::Complete, "insecure = true\n",
       {{1, "unknown key insecure: the agent ignores it; did you mean tls.insecure? A key belongs to the [section] "
            "above it"},
        kSshProxy},
       true},
      {"nothing like a known key", Base::Complete, "colour = \"blue\"\n",
       {{1, "unknown key colour: the agent ignores it"}, kSshProxy}, true},
      {"table below a known section", Base::Complete, "[tls.extra]\nx = 1\n",
       {{1, "unknown section [tls.extra]: the agent ignores it and its keys"}, kSshProxy}, true},
      {"names in any case", Base::Complete, "Retry_Interval = 60\n[TLS]\nInsecure = true\nMinVersion = \"1.3\"\n",
       {kSshProxy}, true},
  };
  for (const auto& c : cases) ExpectFindings(c);
}

TEST(CheckTest, ValuesTheAgentReadsOtherwiseSayWhatItUses) {
  const Case cases[] = {
      {"spellings the getters convert", Base::Complete,
       "retry_interval = \"120\"\nenable_ha_mode = \"false\"\nallow_connect_to_loopback = 1\n"
       "verify_disk_mounts = \"/:5GB /var:1GB\"\n",
       {kSshProxy}, true},
      {"float for a number", Base::Complete, "max_instances = 3.5\n",
       {{1, "max_instances should be an integer, not a floating-point number; the agent uses 3 instead"}, kSshProxy},
       true},
      {"boolean for a number", Base::Complete, "max_relays = true\n",
       {{1, "max_relays should be an integer, not a boolean; the agent uses 1 instead"}, kSshProxy}, true},
      // A present key never gets the getter's default: 0 here, not 16.
      {"text for a number without a replacement", Base::Complete, "max_instances = \"sixteen\"\n",
       {{1, "max_instances should be an integer, not a string; the agent uses 0 instead"}, kSshProxy}, true},
      {"replaced below the range", Base::Complete,
       "retry_interval = -5\nudp_connection_timeout_sec = 0\nws_keepalive_interval_sec = -1\n",
       {{1, "retry_interval is -5, less than 1; the agent uses 300 instead"},
        {2, "udp_connection_timeout_sec is 0, less than 1; the agent uses 10 instead"},
        {3, "ws_keepalive_interval_sec is -1, less than 0; the agent uses 0 instead"},
        kSshProxy},
       true},
      {"0 asks for the default", Base::Complete,
       "retry_interval = 0\nws_handshake_timeout_sec = 0\nconnectivity_check_timeout_sec = 0\nmax_relays = 0\n",
       {kSshProxy}, true},
      {"clamped into the range", Base::Complete,
       "[web_filetransfer]\nmax_buffer_size = 100\nfile_transfer_trigger_delay = \"90000\"\n"
       "max_file_size_in_kb = 8388608\n",
       {{2, "web_filetransfer.max_buffer_size is 100, outside 4096 to 1048576; the agent uses 4096 instead"},
        {3, "web_filetransfer.file_transfer_trigger_delay is 90000, outside 1000 to 60000; the agent uses 60000 "
            "instead"},
        kSshProxy},
       true},
      {"float for a flag", Base::Complete, "[tls]\ninsecure = 0.5\n",
       {{2, "tls.insecure should be true or false, not a floating-point number; the agent uses true instead"},
        kSshProxy},
       true},
      {"array for text", Base::Complete, "certificate_file = [\"/a.crt\"]\n",
       {{1, "certificate_file should be a string, not an array; the agent uses an empty string instead"}, kSshProxy},
       true},
      {"number for a list", Base::Complete, "morvane_instance_endpoints = 5\n",
       {{1, "morvane_instance_endpoints should be an array of strings, not an integer; the agent uses an empty list "
            "instead"},
        kSshProxy},
       true},
      {"metrics addresses", Base::Complete, "[metrics]\nlisten_address = \"127.0.0.1:9464\"\n", {kSshProxy}, true},
      {"a metrics address by name", Base::Complete, "[metrics]\nlisten_address = \"localhost:9464\"\n",
       {{2, "metrics.listen_address: \"localhost:9464\" is not an IP address and port (host:port, [v6]:port or a "
            "port alone); the agent serves no metrics and health"},
        kSshProxy},
       true},
      {"table for a number, its keys with it", Base::Complete, "[retry_interval]\nseconds = 60\n",
       {{1, "retry_interval should be an integer, not a table; the agent uses 300 instead"}, kSshProxy}, true},
  };
  for (const auto& c : cases) ExpectFindings(c);
}

TEST(CheckTest, SaysWhatAStartStillNeeds) {
  const Case cases[] = {
      {"empty file", Base::None, "",
       {{0, "services enabled: none"},
        {0, kNoService, true},
        {0, "still needed: morvane_public_endpoint, the server's https:// URL", true},
        {0, "still needed: API_CA_CRT, the PEM certificate of the server's CA", true},
        {0, "still needed: extender_name, the agent's name", true},
        {0, "still needed: auth_credentials_client_id, the client identifier from the admin UI", true},
        {0, "still needed: auth_credentials_client_secret, the client secret from the admin UI", true}},
       false},
      {"complete", Base::Complete, "", {kSshProxy}, true},
      {"the Carrier's own name", Base::Complete, "",
       {kSshProxy, {0, "still needed: carrier_name, the agent's name", true}}, false, Variant::Carrier},
      {"name below a section", Base::Complete, "[tls]\ncarrier_name = \"gw-1\"\n",
       {{2, "unknown key tls.carrier_name: the agent ignores it; did you mean carrier_name? A key belongs to the "
            "[section] above it"},
        kSshProxy,
        {0, "still needed: carrier_name, the agent's name", true}},
       false, Variant::Carrier},
      {"no service", Base::Server, "morvane_ssh_proxy_enabled = false\n",
       {{0, "services enabled: none"}, {0, kNoService, true}}, false},
      {"extender-service alone", Base::Server,
       "morvane_extender_service_enabled = true\nmorvane_ssh_proxy_enabled = true\n"
       "morvane_instance_ssh_proxy_endpoint = \"wss://h.example/ssh-proxy\"\n",
       {{0, "services enabled: extender-service"},
        {0, "still needed: morvane_instance_extender_service_endpoint, the wss:// URL of extender-service", true}},
       false},
      {"a WebSocket URL for each service", Base::Server,
       "morvane_ssh_proxy_enabled = true\nmorvane_rdp_mitm_enabled = \"1\"\n"
       "morvane_instance_ssh_proxy_endpoint = \"wss://h.example/ssh-proxy\"\n"
       "morvane_instance_rdp_mitm_endpoint = \"https://h.example/rdp-mitm\"\n",
       {{0, "services enabled: ssh-proxy, rdp-mitm"},
        {4, "morvane_instance_rdp_mitm_endpoint is not a wss:// URL", true}},
       false},
      {"listed endpoints replace the service keys", Base::Server,
       "morvane_instance_endpoints = [\"wss://h.example/extender-service\", \"https://h.example/ssh-proxy\", "
       "\"wss://h.example/other\"]\nmorvane_rdp_proxy_enabled = true\n",
       {{0, "services enabled: extender-service, ssh-proxy, unknown"},
        {1, "morvane_instance_endpoints entry 2 is not a wss:// URL", true},
        {1, "morvane_instance_endpoints entry 3 names none of the services extender-service, ssh-proxy, ssh-mitm, "
            "rdp-proxy, rdp-mitm",
         true}},
       false},
      {"endpoints in one string", Base::Server,
       "morvane_instance_endpoints = \"wss://h.example/rdp-proxy  wss://h.example/ssh-mitm\"\n",
       {{0, "services enabled: rdp-proxy, ssh-mitm"}}, true},
      {"HA mode without a known cookie", Base::Complete, "enable_ha_mode = true\n",
       {kSshProxy, {1, kHaFinding}}, true},
      {"HA mode with the balancer's cookie", Base::Complete, "enable_ha_mode = true\nknown_lb_cookies = \"SRV\"\n",
       {kSshProxy}, true},
      {"unusable server settings", Base::None,
       "morvane_public_endpoint = \"morvane.example.com\"\n"
       "API_CA_CRT = \"-----BEGIN CERTIFICATE-----\\nAAAA\\n-----END CERTIFICATE-----\\n\"\n"
       "extender_name = \"site-a\"\nauth_credentials_client_id = \"client-7\"\n"
       "auth_credentials_client_secret = \"x\"\nmorvane_ssh_proxy_enabled = true\n"
       "morvane_instance_ssh_proxy_endpoint = \"wss://h.example/ssh-proxy\"\n",
       {kSshProxy,
        {1, "morvane_public_endpoint is not an https:// URL", true},
        {2, "API_CA_CRT holds no PEM certificate", true}},
       false},
  };
  for (const auto& c : cases) ExpectFindings(c);
}

// The check above lets HA mode start; so must the agent with the same settings.
TEST(CheckTest, TheAgentStartsHaModeAsReported) {
  auto [setup, err] = program::createHAResolver("https://morvane.example.com/ssh-proxy/api/v1/status", CaPem());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(setup.resolver);
}

TEST(CheckTest, SecretValuesNeverShow) {
  const std::string snippet =
      "auth_credentials_client_secert = \"" + kSecret + "\"\n"
      "retry_interval = \"" + kSecret + "\"\n"
      "enable_ha_mode = \"" + kSecret + "\"\n"
      "morvane_instance_endpoints = [\"" + kSecret + "\"]\n"
      "certificate_file = [\"" + kSecret + "\"]\n"
      "[sharde]\nauth_credentials_client_secret = \"" + kSecret + "\"\n"
      "[tls]\nauth_credentials_client_secret = \"" + kSecret + "\"\n";
  auto [report, err] = configcheck::CheckText(ServerPart() + snippet, "site.toml", Variant::Zirovize);
  ASSERT_FALSE(err) << err.Message();
  std::string shown = configcheck::FormatReport(report, "site.toml");
  EXPECT_EQ(shown.find(kSecret), std::string::npos) << shown;
  EXPECT_NE(shown.find("auth_credentials_client_secert"), std::string::npos) << shown;

  const std::string unterminated = "auth_credentials_client_secret = \"" + kSecret + "\n";
  const std::string unquoted = "auth_credentials_client_secret = " + kSecret + "\n";
  const std::string trailing = "auth_credentials_client_secret = \"" + kSecret + "\" trailing\n";
  for (const std::string* broken : {&unterminated, &unquoted, &trailing}) {
    auto [unused, parseErr] = configcheck::CheckText(*broken, "site.toml", Variant::Zirovize);
    EXPECT_TRUE(parseErr);
    EXPECT_EQ(parseErr.Message().find(kSecret), std::string::npos) << parseErr.Message();
  }
}

TEST(CheckTest, MalformedTextIsAnErrorWithItsLine) {
  const std::string cases[] = {
      "a = 1\nb = \n",
      "a = 1\nb = \"\xff\xfe\"\n",
      "a = 1\nb = " + std::string(5000, '[') + std::string(5000, ']') + "\n",
      "a = 1\n[t]\n[t]\n",
      "a = 1\nb = \"" + std::string(1, '\0') + "\"\n",
  };
  for (const auto& text : cases) {
    auto [report, err] = configcheck::CheckText(text, "site.toml", Variant::Zirovize);
    ASSERT_TRUE(err) << text;
    EXPECT_TRUE(err.Message().starts_with("toml: site.toml:")) << err.Message();
    EXPECT_FALSE(err.Message().starts_with("toml: site.toml:1:")) << err.Message();
  }
}

TEST(CheckTest, AHugeUnknownKeyGetsNoSuggestion) {
  const std::string key(100000, 'k');
  auto [report, err] = configcheck::CheckText(Complete() + key + " = 1\n", "site.toml", Variant::Zirovize);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(report.findings.empty());
  EXPECT_EQ(report.findings.front().text, "unknown key " + key + ": the agent ignores it");
}

TEST(CheckTest, ReportLinesPointIntoTheFileAndEndWithTheVerdict) {
  configcheck::Report report{{{3, "first"}, {0, "second"}}};
  EXPECT_EQ(configcheck::FormatReport(report, "/etc/x.toml"),
            "/etc/x.toml:3: first\n/etc/x.toml: second\n/etc/x.toml: the agent would start with this configuration\n");
  report.findings.push_back({0, "third", true});
  EXPECT_EQ(configcheck::FormatReport(report, "/etc/x.toml"),
            "/etc/x.toml:3: first\n/etc/x.toml: second\n/etc/x.toml: third\n"
            "/etc/x.toml: the agent would not start with this configuration\n");
}

}  // namespace
