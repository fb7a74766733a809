// The target policy of a dial on one lookup of its target.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "dns_responder.hpp"
#include "extender/target_address.hpp"
#include "net/endpoint_text.hpp"
#include "net/runtime.hpp"
#include "private_net.hpp"
#include "support/run_sync.hpp"
#include "component/extender/log_recorder.hpp"

namespace {

using dnstest::Answer;
using tcp = boost::asio::ip::tcp;

// One case: subnets and filter settings, the target text, and either the endpoints expected in
// order or the expected error; logged, when not empty, must appear in the log.
struct Case {
  std::string name;
  std::vector<std::string> subnets;
  bool allowLoopback;
  std::string denyList;
  std::string address;
  std::vector<std::string> endpoints;  // on success, in order
  std::string error;
  std::string logged = "";
};

TEST(TargetPolicy, OneLookupAndEveryCheckOnIt) {
  if (!HasPrivateNameServer()) GTEST_SKIP() << "no private network and resolv.conf";
  dnstest::Responder dns([](const std::string& name, std::uint16_t, int) {
    if (name == "split.test") return Answer{Answer::Addresses, {"127.0.0.5", "127.0.1.10"}};
    if (name == "two.test") return Answer{Answer::Addresses, {"127.0.0.2", "127.0.0.1"}};
    return Answer{Answer::NoSuchName};
  });
  ASSERT_TRUE(dns.Bound());
  // With subnets set, one outside address refuses the whole name, and a name that does not resolve
  // gets the subnet path's own message. Without subnets, the lookup's error is passed on in the
  // dial form. A slash prefix makes the target a name rather than an address.
  const std::vector<Case> cases = {
      {"a name within the subnets", {"127.0.0.0/8", "::1/128"}, true, "", "localhost:22",
       {"127.0.0.1:22", "[::1]:22"}, ""},
      {"an IPv4-mapped address is IPv4", {"127.0.0.0/8"}, true, "", "[::ffff:127.0.0.9]:22", {"127.0.0.9:22"}, ""},
      {"an address outside the subnets", {"10.0.0.0/8"}, true, "", "127.0.0.1:22", {},
       "Target 127.0.0.1 does not match any allowed subnet"},
      {"one address of a name outside", {"127.0.0.0/24"}, true, "", "split.test:22", {},
       "Target 127.0.1.10 does not match any allowed subnet",
       "[ERROR] Target 127.0.1.10 (split.test:22) does not match any allowed subnet [127.0.0.0/24]"},
      {"a subnet that does not parse", {"127.0.0.0/8", "10.0.0.0/33"}, true, "", "127.0.0.1:22", {},
       "Failed to parse allowed subnets"},
      {"an unknown name with subnets", {"10.0.0.0/8"}, true, "", "name.invalid:22", {},
       "Failed to resolve target name.invalid", "[ERROR] Failed to resolve target name.invalid, rejecting access"},
      {"a site prefix is part of the name", {"10.0.0.0/8"}, true, "", "site1/10.0.0.5:22", {},
       "Failed to resolve target site1/10.0.0.5"},
      {"an unknown name without subnets", {}, true, "", "name.invalid:22", {},
       "dial tcp name.invalid:22: lookup name.invalid: Domain name not found"},
      {"the filter drops what it refuses", {}, true, "127.0.0.2", "two.test:22", {"127.0.0.1:22"}, ""},
      {"the filter refuses all", {}, false, "", "two.test:22", {}, "administratively prohibited"},
      {"the hosts file", {"127.0.0.3/32"}, true, "", std::string(kHostsFileName) + ":22", {"127.0.0.3:22"}, ""},
      {"no port", {}, true, "", "127.0.0.1", {}, "dial tcp 127.0.0.1: missing or invalid port in address"},
  };
  net::StartIoThreads();
  auto names = resolver::Resolver::New(net::Io().get_executor());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so Contains only sees the lines logged by that case.
    LogRecorder::Get().Clear();
    // Each case gets its own filter, built from its loopback flag and deny list.
    auto [filter, filterErr] = misc::NewIPFilter(c.allowLoopback, true, c.denyList);
    ASSERT_FALSE(filterErr);
    extender::TargetPolicy policy{filter, c.subnets};
    // One call does the lookup and applies filter and subnets to its result, returning endpoints
    // that carry the target's port.
    auto [endpoints, err] =
        devserver::RunSync(extender::resolveAllowedTarget<tcp>(*names, policy, "tcp", c.address));
    EXPECT_EQ(err.Message(), c.error);
    std::vector<std::string> got;
    for (const auto& e : endpoints) got.push_back(net::EndpointText(e));
    // The endpoints are compared in order, after the filter has dropped what it refuses.
    EXPECT_EQ(got, c.endpoints);
    if (!c.logged.empty()) {
      EXPECT_TRUE(LogRecorder::Get().Contains(c.logged)) << LogRecorder::Get().All();
    }
  }
}

TEST(TargetPolicy, TheConnectedPeerIsCheckedAgain) {
  auto [filter, filterErr] = misc::NewIPFilter(true, true, "127.0.0.2");
  ASSERT_FALSE(filterErr);
  extender::TargetPolicy policy{filter, {"127.0.0.0/24"}};
  auto at = [](const char* ip) { return boost::asio::ip::make_address(ip); };
  // checkConnectedPeer checks the address a connection actually reached. An allowed address gives
  // no error, a denied one the filter's message, and one outside the subnets the subnet message;
  // with no subnets, only the filter applies.
  EXPECT_FALSE(extender::checkConnectedPeer(policy, "db:5432", at("127.0.0.1")));
  EXPECT_EQ(extender::checkConnectedPeer(policy, "db:5432", at("127.0.0.2")).Message(), "administratively prohibited");
  EXPECT_EQ(extender::checkConnectedPeer(policy, "db:5432", at("127.0.1.1")).Message(),
            "Target 127.0.1.1 does not match any allowed subnet");
  EXPECT_FALSE(extender::checkConnectedPeer({filter, {}}, "db:5432", at("127.0.1.1")));
}

}  // namespace
