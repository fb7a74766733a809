#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "support/agent/agent_server.hpp"
#include "support/agent/installed_agent.hpp"
#include "support/private_opt.hpp"
#include "support/process/run_process.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// The server goes away for good while the agent runs: it backs off 2, 4, 8 ... 60 seconds
// between attempts, about six minutes in all, then gives up and ends with status 1. Real time
// on purpose: this is the installed binary, with nothing of it replaced.
TEST(AgentOutage, AServerThatStaysDownEndsTheAgent) {
  ASSERT_TRUE(testsupport::PrepareInstallTree()) << testsupport::kNotPrivateOpt;
  auto server = std::make_unique<devserver::AgentServer>();
  std::ofstream("/opt/morvane/etc/extender-config.toml") << server->AgentConfig({"extender-service"}, "site-a");
  auto agent = testsupport::Process::Start(devserver::AgentCommand({"-run"}), devserver::AgentEnvironment());
  ASSERT_TRUE(server->WaitStatuses(1, 60s)) << agent->Err();

  server.reset();
  auto result = agent->Wait(10min);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_THAT(result.err, HasSubstr("Connection refused")) << "nothing may answer on the server's port";
  for (int attempt = 1; attempt <= 10; ++attempt) {
    EXPECT_THAT(result.err, HasSubstr("[INFO] Waiting " + std::to_string(std::min(1 << attempt, 60)) +
                                      " sec before reconnect attempt " + std::to_string(attempt) + "\n"));
  }
  EXPECT_THAT(result.err, HasSubstr("has permanently failed after 10 retries\n"));
  EXPECT_THAT(result.err, HasSubstr("[FATAL] All client connections disconnected from Morvane server\n"));
}

}  // namespace
