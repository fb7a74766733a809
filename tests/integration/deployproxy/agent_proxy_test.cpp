/*
 * Starts the extender with its host deployment proxy on a given address. It checks that HTTPS
 * requests from hosts, over HTTP/1.1 and HTTP/2, reach the test server with the agent's client
 * credentials attached and come back with the server's bodies. Two more tests give listen
 * addresses the agent cannot use, one without a port and one already taken, and expect the agent
 * to exit with status 1 and a message. Start rewrites extender-config.toml before every launch, so
 * each agent reads only its own address.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <thread>

#include "support/agent/agent_server.hpp"
#include "support/agent/installed_agent.hpp"
#include "support/curl.hpp"
#include "support/free_port.hpp"
#include "support/private_opt.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using testing::HasSubstr;
using testing::Not;

// The search moves on by one position after each match, so overlapping matches count too; e.g.
// "aa" in "aaa" gives 2.
std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class AgentDeployProxy : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testsupport::PrepareInstallTree()) << testsupport::kNotPrivateOpt; }

  std::unique_ptr<testsupport::Process> Start(const std::string& address) {
    std::ofstream("/opt/morvane/etc/extender-config.toml")
        << server.AgentConfig({"extender-service"}, "site-a",
                              "morvane_deployment_proxy_enabled = true\nhost_deployment_listen_address = \"" + address +
                                  "\"\n");
    return testsupport::Process::Start(devserver::AgentCommand({"-run"}), devserver::AgentEnvironment());
  }

  devserver::AgentServer server;
};

TEST_F(AgentDeployProxy, HostsReachTheServerThroughTheAgent) {
  // A known free port is used instead of 0 because the test must know the address before the agent
  // logs it.
  std::string address = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  auto agent = Start(address);
  ASSERT_TRUE(agent->WaitForErr("Listening host deployment requests at " + address, 60s)) << agent->Err();
  // The certificate comes with the first registration; the wait for it is logged once at most,
  // however many checks it takes.
  EXPECT_LE(Occurrences(agent->Err(), "Waiting for tls certificate..."), 1u) << agent->Err();

  std::ofstream("/opt/morvane/ca.pem") << server.CaPem();
  // The agent's certificate names localhost.
  std::string port = address.substr(address.find(':') + 1);
  std::string base = "https://localhost:" + port;
  const std::vector<std::string> trust = {"--cacert", "/opt/morvane/ca.pem", "--resolve", "localhost:" + port + ":127.0.0.1"};
  auto curl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), trust.begin(), trust.end());
    return testsupport::Curl(args);
  };
  for (const char* version : {"--http1.1", "--http2"}) {
    testsupport::CurlResult cas;
    // Status 0 means no HTTP answer came yet, since the listener may still not serve after its log
    // line. Up to 50 tries, 100 ms apart (about five seconds), are made until any status arrives.
    for (int i = 0; i < 50 && cas.status == 0; ++i) {
      if (i > 0) std::this_thread::sleep_for(100ms);
      cas = curl({version, base + "/authorizer/api/v1/cas?all=1"});
    }
    EXPECT_EQ(cas.status, 200u) << cas.err;
    EXPECT_EQ(cas.body, R"([{"id":"dev"}])");
    auto deploy = curl({version, "-H", "Content-Type: application/json", "--data-binary", R"({"host":"h1"})",
                        base + "/host-store/api/v1/hosts/deploy/"});
    EXPECT_EQ(deploy.status, 200u) << deploy.err;
    EXPECT_EQ(deploy.body, R"({"id":"dev-host"})");
  }
  auto seen = server.DeployRequests();
  // Two requests per protocol version, the cas listing and then the deploy.
  ASSERT_EQ(seen.size(), 4u);
  std::string expected = "Basic " + testca::Base64(std::string(devserver::kClientID) + ":" + devserver::kClientSecret);
  // Every forwarded request must carry the agent's client id and secret as Basic credentials in
  // this header, though curl sent none.
  for (const auto& request : seen) EXPECT_EQ(request.Header("X-Morvane-Zirovize-Authorization"), expected);
  EXPECT_EQ(seen[0].target, "/authorizer/api/v1/cas");
  EXPECT_EQ(seen[1].target, "/host-store/api/v1/hosts/deploy/");
  EXPECT_EQ(seen[1].body, R"({"host":"h1"})");
  EXPECT_THAT(agent->Err(), HasSubstr("Forwarded request POST " + server.PublicEndpoint() +
                                      "/host-store/api/v1/hosts/deploy/ HTTP/1.1 \"200 OK\""));
}

TEST_F(AgentDeployProxy, AListenAddressWithoutAPortEndsTheAgentAtOnce) {
  auto agent = Start("127.0.0.1");
  auto result = agent->Wait(60s);
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("[ERROR] Invalid host_deployment_listen_address"));
  // The address is rejected before the agent starts waiting for its certificate.
  EXPECT_THAT(result.err, Not(HasSubstr("Waiting for tls certificate...")));
}

TEST_F(AgentDeployProxy, AStoppedListenerEndsTheAgent) {
  asio::io_context io;
  // The acceptor holds the port for the whole test, so the agent's own listen on it fails. The
  // agent reports this on standard output, ending the line.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  auto agent = Start(address);
  auto result = agent->Wait(60s);
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.out, testing::StartsWith("Host deployment server error listen tcp " + address + ": "));
  EXPECT_EQ(result.out.back(), '\n');
}

}  // namespace
