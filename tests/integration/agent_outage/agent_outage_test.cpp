#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "support/agent/agent_server.hpp"
#include "support/agent/installed_agent.hpp"
#include "support/private_opt.hpp"
#include "support/process/run_process.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// The back-off between attempts: 2, 4, 8, 16, 32 and then 60 seconds, ten waits in all.
constexpr auto kBackOff = 362s;

// The server goes away for good while the agent runs: it backs off between attempts for about six
// minutes of its own time, then gives up and ends with status 1. The installed binary runs as it
// is; with `timeScale` above 1 only its monotonic clock runs that many times faster
// (tests/support/timewarp).
void ExpectAServerThatStaysDownEndsTheAgent(int timeScale) {
  ASSERT_TRUE(testsupport::PrepareInstallTree()) << testsupport::kNotPrivateOpt;
  auto server = std::make_unique<devserver::AgentServer>();
  // Time-outs run fast too; a loaded machine must not make those of the start expire.
  std::ofstream("/opt/morvane/etc/extender-config.toml")
      << server->AgentConfig({"extender-service"}, "site-a",
                             "ws_handshake_timeout_sec = 3600\nconnectivity_check_timeout_sec = 3600\n");
  auto env = devserver::AgentEnvironment();
  if (timeScale > 1) {
    env.push_back("LD_PRELOAD=" MORVANE_TIMEWARP_LIBRARY);
    env.push_back("MORVANE_TIME_SCALE=" + std::to_string(timeScale));
    // In an ASan build the preloaded library comes before the ASan runtime, which must let it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::erase_if(env, [](const std::string& var) { return var.starts_with("ASAN_OPTIONS="); });
    std::string asanOptions = "ASAN_OPTIONS=verify_asan_link_order=0:";
    if (asan) asanOptions += asan;
    env.push_back(asanOptions);
  }
  auto agent = testsupport::Process::Start(devserver::AgentCommand({"-run"}), env);
  ASSERT_TRUE(server->WaitStatuses(1, 60s)) << agent->Err();

  auto down = std::chrono::steady_clock::now();
  server.reset();
  auto result = agent->Wait(kBackOff / timeScale + 2min);
  auto agentTime = (std::chrono::steady_clock::now() - down) * timeScale;
  ASSERT_FALSE(result.timedOut) << "the agent kept trying\n" << result.err;
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_THAT(result.err, HasSubstr("Connection refused")) << "nothing may answer on the server's port";
  for (int attempt = 1; attempt <= 10; ++attempt) {
    EXPECT_THAT(result.err, HasSubstr("[INFO] Waiting " + std::to_string(std::min(1 << attempt, 60)) +
                                      " sec before reconnect attempt " + std::to_string(attempt) + "\n"));
  }
  EXPECT_THAT(result.err, HasSubstr("has permanently failed after 10 retries\n"));
  EXPECT_THAT(result.err, HasSubstr("[FATAL] All client connections disconnected from Morvane server\n"));
  EXPECT_GE(agentTime, kBackOff) << "the agent gave up before it had waited out its back-off";
}

TEST(AgentOutage, AServerThatStaysDownEndsTheAgent) { ExpectAServerThatStaysDownEndsTheAgent(30); }

// The same in real time: six minutes, so it carries the label "slow" (ctest -L slow).
TEST(AgentOutageRealTime, AServerThatStaysDownEndsTheAgent) { ExpectAServerThatStaysDownEndsTheAgent(1); }

}  // namespace
