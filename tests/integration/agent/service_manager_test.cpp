/*
 * Runs the built agent with NOTIFY_SOCKET pointing at a receiver the test owns and a one-second
 * watchdog interval, as a service manager would start it. The test checks that the ready message
 * already carries the connection state, that the state line changes once a relay opens, and that
 * watchdog pings keep arriving.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/agent/agent_server.hpp"
#include "support/agent/echo_target.hpp"
#include "support/agent/expect_echo.hpp"
#include "support/agent/installed_agent.hpp"
#include "support/notify_receiver.hpp"
#include "support/private_opt.hpp"
#include "support/process/run_process.hpp"

namespace {

using namespace std::chrono_literals;
using testing::StartsWith;

// The built agent started as its unit starts it, with a socket of the test's as the manager's.
TEST(ServiceManager, TheAgentTellsReadyItsStateAndPingsTheWatchdog) {
  ASSERT_TRUE(testsupport::PrepareInstallTree()) << testsupport::kNotPrivateOpt;
  devserver::AgentServer server;
  devserver::EchoTarget echo;
  testsupport::NotifyReceiver manager;
  std::ofstream("/opt/morvane/etc/extender-config.toml") << server.AgentConfig({"extender-service"}, "site-a");
  auto environment = devserver::AgentEnvironment();
  environment.push_back("NOTIFY_SOCKET=" + manager.Address());
  // One second, given in microseconds.
  environment.push_back("WATCHDOG_USEC=1000000");
  auto agent = testsupport::Process::Start(devserver::AgentCommand({"-run"}), environment);

  auto ready = manager.ReceiveWith("READY=1", 60s);
  ASSERT_TRUE(ready) << agent->Err();
  EXPECT_THAT(*ready, StartsWith("READY=1\nSTATUS=Server connections up: "));

  // One of one server connection is up and no relays are open yet.
  const std::string up = "STATUS=Server connections up: 1 of 1; relays open: 0 (tcp 0, udp 0)";
  EXPECT_TRUE(manager.ReceiveWith(up, 30s)) << agent->Err();
  auto reply = server.Dial("extender-service", "relay-1", "tcp", echo.Address());
  ASSERT_TRUE(reply && reply->Status.empty());
  auto data = server.Data("relay-1");
  ASSERT_TRUE(data);
  devserver::ExpectEcho(*data, "ping");
  // After the echo round trip, one TCP relay is counted.
  auto relaying = manager.ReceiveWith("STATUS=Server connections up: 1 of 1; relays open: 1 (tcp 1, udp 0)", 10s);
  ASSERT_TRUE(relaying) << agent->Err();
  EXPECT_THAT(*relaying, StartsWith("WATCHDOG=1\n")) << "the state rides on the pings";
  // Three more pings, each of which must arrive within 5 s.
  for (int ping = 0; ping < 3; ++ping) EXPECT_EQ(manager.ReceiveWith("WATCHDOG=1", 5s), "WATCHDOG=1\n");
}

}  // namespace
