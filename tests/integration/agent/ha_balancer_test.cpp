#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "support/agent/agent_server.hpp"
#include "support/agent/echo_target.hpp"
#include "support/agent/expect_echo.hpp"
#include "support/agent/haproxy_balancer.hpp"
#include "support/agent/installed_agent.hpp"
#include "support/private_opt.hpp"
#include "support/process/run_process.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr const char* kService = "extender-service";

// The built agent in HA mode against three development servers behind real haproxy.
class HaBalancer : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testsupport::PrepareInstallTree()) << testsupport::kNotPrivateOpt; }

  // Starts three servers behind the balancer with `cookieName` and the agent, which knows the
  // cookie named `known`.
  void Start(const std::string& cookieName, const std::string& known) {
    std::string error;
    site_ = devserver::StartHaSite(3, cookieName, error);
    ASSERT_TRUE(site_.balancer) << error;
    std::string config = servers_[0]->AgentConfig(
        {kService}, "site-ha",
        "enable_ha_mode = true\nknown_lb_cookies = \"" + known + "\"\nmax_instances = 3\nretry_interval = 1\n");
    std::ofstream("/opt/morvane/etc/extender-config.toml") << balancer_->ConfigThrough(*servers_[0], config);
    agent_ = testsupport::Process::Start(devserver::AgentCommand({"-run"}), devserver::AgentEnvironment());
  }

  // A dial from server `i` reaches the echo target through the agent, over a data connection
  // that the balancer took to that same server.
  void ExpectRelayThrough(std::size_t i, const std::string& when) {
    std::string id = when + "-through-node-" + std::to_string(i + 1);
    auto reply = servers_[i]->Dial(kService, id, "tcp", echo_.Address());
    ASSERT_TRUE(reply && reply->Status.empty()) << (reply ? reply->Status : "no dial reply") << agent_->Err();
    auto data = servers_[i]->Data(id);
    ASSERT_TRUE(data) << "no data connection at node-" << i + 1;
    devserver::ExpectEcho(*data, "ping " + id);
  }

  devserver::HaSite site_;
  std::vector<std::unique_ptr<devserver::AgentServer>>& servers_ = site_.servers;
  std::unique_ptr<devserver::HaproxyBalancer>& balancer_ = site_.balancer;
  std::unique_ptr<testsupport::Process> agent_;
  devserver::EchoTarget echo_;
};

TEST_F(HaBalancer, OneConnectionPerInstancePinnedByItsCookieAndALostInstanceIsDropped) {
  Start("SRV", "SRV");
  ASSERT_TRUE(agent_->WaitForErr("[INFO] Resolved 3 HA instances\n", 20s)) << agent_->Err() << balancer_->Err();
  // Without its cookie every control connection would reach node-1, the balancer's first.
  for (auto& server : servers_) ASSERT_TRUE(server->WaitRegistrations(1)) << agent_->Err();
  for (std::size_t i = 0; i < servers_.size(); ++i) ExpectRelayThrough(i, "first");

  // node-3 stops: its connection ends, the check before reconnecting reaches another instance
  // through the balancer, and the next resolution finds two.
  servers_[2].reset();
  ASSERT_TRUE(agent_->WaitForErr("mismatching appID", 20s)) << agent_->Err();
  EXPECT_THAT(agent_->Err(), HasSubstr("[ERROR] Connection 'app-3' could not be verified: "));
  ASSERT_TRUE(agent_->WaitForErr("[INFO] Resolved 2 HA instances\n", 20s)) << agent_->Err();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(servers_[i]->Registrations().size(), 1u) << "node-" << i + 1 << " took another connection";
    ExpectRelayThrough(i, "after");
  }
}

TEST_F(HaBalancer, ABalancerCookieTheAgentDoesNotKnowLeavesItUnconnected) {
  Start("BALANCER", "SRV");
  ASSERT_TRUE(agent_->WaitForErr("[ERROR] Resolve found conflicting HA instances\n", 20s)) << agent_->Err();
  std::this_thread::sleep_for(2s);
  for (auto& server : servers_) EXPECT_TRUE(server->Registrations().empty());
}

}  // namespace
