// The built Carrier: its container settings from the configuration, the runtime's version in its
// status report, and a web-application session relayed through a scripted runtime.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/agent/agent_server.hpp"
#include "support/agent/echo_target.hpp"
#include "support/agent/expect_echo.hpp"
#include "support/agent/installed_agent.hpp"
#include "support/private_opt.hpp"
#include "support/process/run_process.hpp"
#include "support/web_request.hpp"

namespace {

using namespace std::chrono_literals;
namespace proto = extender_protocol;

// SetUp writes the plan that the fake runtime answers from: its version output, the ID that run
// prints, and a port mapping to the echo target.
class CarrierAgent : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::PrepareInstallTree()) << testsupport::kNotPrivateOpt;
    std::filesystem::create_directories("/opt/morvane/carrier");
    std::filesystem::create_directories("/opt/morvane/tmp");
    std::filesystem::create_directories(plan);
    std::ofstream(plan + "/version.out") << "Client:\n Version: 24.0.7\nServer:\n Version: 24.0.6\n";
    std::ofstream(plan + "/run.out") << "c0ffee\n";
    // The port is the part of the echo address after its last colon, so the container's 3389/tcp
    // leads to the echo target.
    std::string echoPort = echo.Address().substr(echo.Address().rfind(':') + 1);
    std::ofstream(plan + "/port.out") << "3389/tcp -> 127.0.0.1:" << echoPort << "\n";
  }

  void Configure(const std::string& extra) {
    // Points the carrier at the fake runtime, turns its network off and sets both file-transfer
    // IDs to 0; `extra` goes at the end.
    std::ofstream("/opt/morvane/etc/carrier-config.toml")
        << server.AgentConfig({"extender-service"}, "site-a",
                              "carrier_name = \"site-a\"\n"
                              "morvane_docker_binary_path = \"" MORVANE_FAKE_RUNTIME "\"\n"
                              "docker_network_enabled = false\n"
                              "web_filetransfer.morvane_user_id = 0\n"
                              "web_filetransfer.docker_group_id = 0\n" + extra);
  }

  std::unique_ptr<testsupport::Process> Start() {
    auto env = devserver::AgentEnvironment();
    // The started process gets the plan directory in FAKE_RUNTIME_PLAN.
    env.push_back("FAKE_RUNTIME_PLAN=" + plan);
    return testsupport::Process::Start(devserver::AgentCommand({"-run"}, "carrier"), env);
  }

  // The runtime calls recorded so far; if none were recorded, the string is empty.
  std::string RuntimeCalls() const {
    std::ifstream in(plan + "/calls");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  const std::string plan = "/opt/morvane/fake-runtime";
  devserver::AgentServer server;
  devserver::EchoTarget echo;
};

TEST_F(CarrierAgent, WebSessionThroughTheConfiguredRuntime) {
  Configure("morvane_webapps_enabled = true\n");
  // Left by a run killed mid-launch.
  const std::string stale = "/opt/morvane/tmp/.envfile-00112233aabbccdd";
  // The carrier's start must remove this leftover env file before it reports.
  std::ofstream(stale) << "MORVANE_PASSWORD=from-before\n";
  auto agent = Start();
  ASSERT_TRUE(server.WaitStatuses(1, 60s)) << agent->Err();
  EXPECT_FALSE(std::filesystem::exists(stale));
  // The report joins the client and server versions from version.out into one line.
  EXPECT_EQ(server.Statuses()[0].request.StatusDetails.DockerVersion, "Client: 24.0.7 Server: 24.0.6");
  // The kiosk's password for session-9, which must end up in the container's env file.
  server.Kiosk().SetPasswords({{"session-9", "kiosk-9"}});
  auto answer = server.CarrierDial("extender-service", devserver::WebRequest("w-1", "session-9"), 60s);
  ASSERT_TRUE(answer) << agent->Err();
  EXPECT_EQ(answer->number, proto::MSG_CARRIER_DIAL_REPLY);
  EXPECT_EQ(answer->Status, "") << agent->Err();
  EXPECT_TRUE(answer->FileTransferEnabled);
  auto data = server.Data("w-1", 20s);
  ASSERT_TRUE(data);
  devserver::ExpectEcho(*data, "into the container");
  std::string calls = RuntimeCalls();
  // Arguments in the recorded calls are separated by the 0x1f byte.
  EXPECT_NE(calls.find("run\x1f--env-file\x1f/opt/morvane/tmp/.envfile-"), std::string::npos) << calls;
  EXPECT_NE(calls.find("\x1f-v\x1f/opt/morvane/filetransfer/session-9:/home/.morvane/Downloads:z\x1f"),
            std::string::npos)
      << calls;
  std::ifstream env(plan + "/envfile");
  std::ostringstream text;
  text << env.rdbuf();
  // The env file that the fake runtime kept holds the session's kiosk password.
  EXPECT_NE(text.str().find("MORVANE_PASSWORD=kiosk-9\n"), std::string::npos);
  EXPECT_NE(text.str().find("MORVANE_RDP_CERT=LS0tLS1CRUdJTi"), std::string::npos) << "the agent's own certificate";
  agent->Signal(SIGTERM);
  auto ended = agent->Wait(10s);
  // The password must never appear in the agent's log.
  EXPECT_EQ(ended.err.find("kiosk-9"), std::string::npos);
}

TEST_F(CarrierAgent, WithoutWebApplicationsTheRuntimeIsNotUsedForDials) {
  Configure("");
  auto agent = Start();
  ASSERT_TRUE(server.WaitStatuses(1, 60s)) << agent->Err();
  auto answer = server.CarrierDial("extender-service", devserver::WebRequest("w-2", "session-9"), 60s);
  ASSERT_TRUE(answer);
  // Without web applications the dial is answered with a plain dial reply that carries the error.
  EXPECT_EQ(answer->number, proto::MSG_DIAL_REPLY);
  EXPECT_EQ(answer->Status,
            "Docker binary path not defined, please check your settings in /opt/morvane/etc/carrier-config.toml");
  // The runtime is called only once, for its version.
  EXPECT_EQ(RuntimeCalls(), "version\n") << "only the version for the status report";
  agent->Signal(SIGTERM);
  agent->Wait(10s);
}

}  // namespace
