/*
 * Tests the supervisor's reconnect schedule in virtual time. A refused connection is retried after
 * 2, 4, 8, 16 and 32 seconds, then every 60, and is given up after 10 retries. Without HA, giving
 * up ends the process with code 1, which a death test checks. With HA, only that instance is
 * marked failed, and the resolver verifies each restart first.
 */
#include <cstdlib>

#include "supervision.hpp"

namespace supervisortest {
namespace {

// Attempts of a connection that is refused every time: 2^n seconds apart, at most 60.
const std::vector<long> kRefusedSchedule = {0, 2, 6, 14, 30, 62, 122, 182, 242, 302, 362};

TEST(SupervisorDeathTest, RefusedEverywhereWithoutHAGivesUpAndEndsTheProcess) {
  std::string expected;
  // The pattern alternates each attempt echoed by the scripted connection with the wait before the
  // next one. Waits are numbered by retry, so the 2 s wait between attempts 1 and 2 reads
  // "reconnect attempt 1".
  for (size_t i = 0; i < kRefusedSchedule.size(); ++i) {
    expected +=
        "attempt " + std::to_string(i + 1) + " at " + std::to_string(kRefusedSchedule[i]) + "s\n.*";
    if (i + 1 < kRefusedSchedule.size()) {
      // For i = 5 this is 122 - 62 = 60, the cap.
      long delay = kRefusedSchedule[i + 1] - kRefusedSchedule[i];
      expected += "Waiting " + std::to_string(delay) + " sec before reconnect attempt " +
                  std::to_string(i + 1) + "\n.*";
    }
  }
  expected +=
      "\\[ERROR\\] Connection to Morvane server '1' has permanently failed after 10 retries\n.*"
      "\\[FATAL\\] All client connections disconnected from Morvane server\n";

  // If the supervisor has not ended the child within the simulated hour, the child exits with 0,
  // and the ExitedWithCode(1) check fails.
  EXPECT_EXIT(
      {
        logging::SetShouldWeLogToStdout(true);
        logging::SetLoggingLevel("INFO");
        Sim sim;
        sim.factory->echoAttempts = true;
        sim.StartPlain();
        sim.RunFor(1h);
        std::fprintf(stderr, "still running\n");
        std::_Exit(0);
      },
      testing::ExitedWithCode(1), expected);
}

TEST_F(Supervision, RefusedEverywhereWithHAGivesUpTheInstanceOnly) {
  sim.resolver->answers = {{haresolver::Instances{{"a", Cookie{"SRV", "1"}}}, {}}};
  sim.StartHA("backoff-ha", 24h);
  sim.RunFor(2h);

  auto conns = sim.factory->For("a");
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(sim.At(conns[0]->attempts), kRefusedSchedule);
  std::vector<long> verifiedAt;
  for (const auto& [id, t] : sim.resolver->verified) verifiedAt.push_back(sim.At(t));
  EXPECT_EQ(verifiedAt, std::vector<long>(kRefusedSchedule.begin() + 1, kRefusedSchedule.end()))
      << "every restart is verified first";
  EXPECT_TRUE(conns[0]->failed);
  EXPECT_TRUE(LoggedAt("ERROR",
                       "Connection to Morvane server 'a' has permanently failed after 10 retries"));
  EXPECT_FALSE(Logged("reconnect attempt 11"));
  EXPECT_EQ(extenderutil::FormatAppIds("backoff-ha"), "1 [SRV=1]")
      << "a given-up instance stays filed";
}

TEST_F(Supervision, ReconnectAfterANormalEndWaitsTwoSecondsAndCountsAfresh) {
  // The connection is refused at 0 and 2 s, then up from 6 s for an hour, then refused again. Once
  // the script runs out, every Run is refused.
  sim.factory->scripts["1"] = {kRefused, kRefused, Up(1h), kRefused, kRefused};
  sim.StartPlain();
  sim.RunFor(3625s);

  auto conns = sim.factory->For("1");
  ASSERT_EQ(conns.size(), 1u);
  ASSERT_GE(conns[0]->attempts.size(), 6u);
  std::vector<long> firstSix(6);
  for (size_t i = 0; i < 6; ++i) firstSix[i] = sim.At(conns[0]->attempts[i]);
  // Up from 6 s to 3606 s; then 2, 4 and 8 s again instead of going on from the third failure.
  EXPECT_EQ(firstSix, (std::vector<long>{0, 2, 6, 3608, 3612, 3620}));
  EXPECT_EQ(extenderutil::FormatAppIds("extender-service"), "0") << "only HA instances are filed";
  EXPECT_FALSE(conns[0]->failed);
}

}  // namespace
}  // namespace supervisortest
