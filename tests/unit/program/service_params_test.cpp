/*
 * Checks how the services to connect to are chosen from configuration. getProtocol takes a service
 * name from a URL, and getCarrierOrLegacyExtenderParams and getExtenderParams build the service
 * list and the status URL. startServer refuses to start when no service or resolver can be made.
 * Entries flattens a built list so that whole lists can be compared with ElementsAre.
 */
#include <gmock/gmock.h>

#include "fixture.hpp"
#include "program/client_conn.hpp"
#include "program/service_names.hpp"
#include "program/service_params.hpp"
#include "program/start_server.hpp"

namespace assemblytest {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// One built service: supervisorProtocol is the entry's own Protocol, while the other fields come
// from its connection factory; the defaulted == lets matchers compare whole entries.
struct Entry {
  std::string supervisorProtocol, protocol, baseURL;
  bool registerOnly = false;
  bool operator==(const Entry&) const = default;
};

// Found by gtest, so a failing match prints the four fields readably.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{" << e.supervisorProtocol << ", " << e.protocol << ", " << e.baseURL << ", " << e.registerOnly << "}";
}

// Also checks that each entry's factory is a clientConnFactory and that the entry has no resolver,
// so it suits builds whose first argument is false.
std::vector<Entry> Entries(const program::ServiceParams& built) {
  std::vector<Entry> out;
  for (const auto& p : built.list) {
    auto factory = std::dynamic_pointer_cast<program::clientConnFactory>(p.Factory);
    EXPECT_TRUE(factory);
    EXPECT_FALSE(p.Resolver);
    out.push_back({p.Protocol, factory->params.Protocol, factory->params.BaseURL, factory->registerOnly});
  }
  return out;
}

// The status URL is built on this endpoint as <endpoint>/<protocol>/api/v1/status.
const std::string kPublic = "morvane_public_endpoint = \"https://pub.example\"\n";

// A known service name counts in the host as well as in the path; "ssh" alone and an empty URL
// both give "unknown".
TEST(GetProtocol, FindsTheServiceNamedInTheURL) {
  EXPECT_EQ(program::getProtocol("wss://host/ssh-proxy"), "ssh-proxy");
  EXPECT_EQ(program::getProtocol("wss://rdp-mitm.example/x"), "rdp-mitm");
  EXPECT_EQ(program::getProtocol("wss://host/extender-service/"), "extender-service");
  EXPECT_EQ(program::getProtocol("wss://host/ssh"), "unknown");
  EXPECT_EQ(program::getProtocol(""), "unknown");
}

using ServiceSelection = Assembly;

// The RDP proxy endpoint is set but not enabled, so only SSH proxy and RDP MITM appear, in that
// order, and the status URL takes the last entry's protocol. The second argument true makes every
// entry register-only. "Proxying SSH traffic is disabled." must not be logged, because the SSH
// proxy is enabled.
TEST_F(ServiceSelection, LegacyServicesInOrderWithTheLastStatusURL) {
  Configure(kPublic +
            "morvane_ssh_proxy_enabled = true\nmorvane_instance_ssh_proxy_endpoint = \"wss://s/ssh-proxy\"\n"
            "morvane_rdp_mitm_enabled = true\nmorvane_instance_rdp_mitm_endpoint = \"wss://s/rdp-mitm\"\n"
            "morvane_instance_rdp_proxy_endpoint = \"wss://s/rdp-proxy\"\n");
  auto [built, err] = program::getCarrierOrLegacyExtenderParams(false, true, {});
  ASSERT_FALSE(err);
  EXPECT_THAT(Entries(built), ElementsAre(Entry{"ssh-proxy", "ssh-proxy", "wss://s/ssh-proxy", true},
                                          Entry{"rdp-mitm", "rdp-mitm", "wss://s/rdp-mitm", true}));
  EXPECT_EQ(built.statusURL, "https://pub.example/rdp-mitm/api/v1/status");
  EXPECT_TRUE(Logged("[INFO] Proxying SSH native client traffic is disabled."));
  EXPECT_TRUE(Logged("[INFO] Proxying RDP traffic is disabled."));
  EXPECT_THAT(Log(), Not(HasSubstr("Proxying SSH traffic is disabled.")));
}

// With the extender service enabled it is the only entry: the enabled SSH proxy is left out and no
// disabled lines are logged. The second argument false leaves registerOnly false.
TEST_F(ServiceSelection, ExtenderServiceAloneWhenEnabled) {
  Configure(kPublic +
            "morvane_extender_service_enabled = true\n"
            "morvane_instance_extender_service_endpoint = \"wss://s/extender-service\"\n"
            "morvane_ssh_proxy_enabled = true\nmorvane_instance_ssh_proxy_endpoint = \"wss://s/ssh-proxy\"\n");
  auto [built, err] = program::getCarrierOrLegacyExtenderParams(false, false, {});
  ASSERT_FALSE(err);
  EXPECT_THAT(Entries(built),
              ElementsAre(Entry{"extender-service", "extender-service", "wss://s/extender-service", false}));
  EXPECT_EQ(built.statusURL, "https://pub.example/extender-service/api/v1/status");
  EXPECT_THAT(Log(), HasSubstr("Using extender-service only"));
  EXPECT_THAT(Log(), Not(HasSubstr("is disabled")));
}

// Each instance URL becomes an entry supervised as extender-service with the protocol that
// getProtocol finds, so the second entry is "unknown" and, being last, names the status URL.
TEST_F(ServiceSelection, InstanceEndpointsNameTheirServiceUnderExtenderService) {
  Configure(kPublic);
  auto [built, err] =
      program::getExtenderParams(false, false, {"wss://a/ssh-proxy", "wss://b/elsewhere"}, {});
  ASSERT_FALSE(err);
  EXPECT_THAT(Entries(built), ElementsAre(Entry{"extender-service", "ssh-proxy", "wss://a/ssh-proxy", false},
                                          Entry{"extender-service", "unknown", "wss://b/elsewhere", false}));
  EXPECT_EQ(built.statusURL, "https://pub.example/unknown/api/v1/status");
  EXPECT_TRUE(Logged("[DEBUG] Creating params for instance=[wss://a/ssh-proxy wss://b/elsewhere]"));
}

// The base record passed in reaches every factory's params unchanged in the fields set here.
TEST_F(ServiceSelection, BaseRecordIsCopiedIntoEveryService) {
  Configure(kPublic +
            "morvane_ssh_proxy_enabled = true\nmorvane_instance_ssh_proxy_endpoint = \"wss://s/ssh-proxy\"\n"
            "morvane_ssh_mitm_enabled = true\nmorvane_instance_ssh_mitm_endpoint = \"wss://s/ssh-mitm\"\n");
  extender::ClientParameters base;
  base.ClientID = "id-1";
  base.TrustAnchorCertificate = "pem";
  auto [built, err] = program::getCarrierOrLegacyExtenderParams(false, false, base);
  ASSERT_FALSE(err);
  ASSERT_EQ(built.list.size(), 2u);
  for (const auto& p : built.list) {
    const auto& params = std::dynamic_pointer_cast<program::clientConnFactory>(p.Factory)->params;
    EXPECT_EQ(params.ClientID, "id-1");
    EXPECT_EQ(params.TrustAnchorCertificate, "pem");
  }
}

// With the first argument true, both builders give every entry a resolver, whose refresh interval
// is 300 seconds unless lb_cookie_refresh_interval sets it. Enabled services without endpoints
// still yield two legacy entries.
TEST_F(ServiceSelection, HAModeGivesEveryEntryAResolverWithItsRefreshInterval) {
  struct Case {
    const char* name;
    std::string settings;
    long refreshSeconds;
  };
  const std::vector<Case> cases = {
      {"defaults", "", 300},
      {"configured", "known_lb_cookies = \"SRV,LB\"\nmax_instances = 4\nlb_cookie_refresh_interval = 60\n", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(kPublic + "morvane_ssh_proxy_enabled = true\nmorvane_rdp_proxy_enabled = true\n" + c.settings);
    auto legacy = program::getCarrierOrLegacyExtenderParams(true, false, {});
    auto instances = program::getExtenderParams(true, false, {"wss://a/ssh-proxy"}, {});
    ASSERT_FALSE(legacy.err) << legacy.err.Message();
    ASSERT_FALSE(instances.err) << instances.err.Message();
    ASSERT_EQ(legacy.value.list.size(), 2u);
    for (const auto* built : {&legacy.value, &instances.value}) {
      for (const auto& p : built->list) {
        EXPECT_TRUE(p.Resolver);
        EXPECT_EQ(p.CookieRefreshInterval.count(), c.refreshSeconds);
      }
    }
  }
}

// With the first argument true, a non-PEM API_CA_CRT makes both builders fail with this error;
// once enable_ha_mode is set, startServer returns the same error.
TEST_F(ServiceSelection, AResolverThatCannotBeMadeStopsTheStart) {
  const std::string settings = kPublic + "morvane_ssh_proxy_enabled = true\nAPI_CA_CRT = \"not a certificate\"\n";
  Configure(settings);
  const std::string expected = "Invalid TrustAnchorCertificate: not in pem format";
  EXPECT_EQ(program::getCarrierOrLegacyExtenderParams(true, false, {}).err.Message(), expected);
  EXPECT_EQ(program::getExtenderParams(true, false, {"wss://a/ssh-proxy"}, {}).err.Message(), expected);

  Configure(settings + "enable_ha_mode = true\n");
  EXPECT_EQ(program::startServer(false).Message(), expected);
}

// With no service enabled, startServer fails, yet each disabled line and the configuration file in
// use are still logged.
TEST_F(ServiceSelection, NoEnabledServiceStopsTheStart) {
  Configure(kPublic);
  EXPECT_EQ(program::startServer(false).Message(), "No clients are enabled in config file, exiting");
  for (const char* line : {"[INFO] Proxying SSH traffic is disabled.", "[INFO] Proxying SSH native client traffic is disabled.",
                           "[INFO] Proxying RDP traffic is disabled.", "[INFO] Proxying RDP native client traffic is disabled.",
                           "[INFO] Using config file /opt/morvane/etc/assembly-test.toml"}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
}

}  // namespace
}  // namespace assemblytest
