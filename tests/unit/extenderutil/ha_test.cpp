/*
 * Tests HA supervision against scripted resolver answers. A new resolution closes instances it no
 * longer names and hands new cookies to the rest, while a failed resolution changes nothing. The
 * verification before each restart can drop the instance, count a failure or renew its cookie.
 * Instances back off independently, and FormatAppIds reports one protocol's registry as a count
 * and the cookies.
 */
#include "supervision.hpp"

namespace supervisortest {
namespace {

using Answer = errors::Result<haresolver::Instances>;

TEST_F(Supervision, ResolutionThatNoLongerNamesAnInstanceClosesIt) {
  sim.factory->scripts = {{"a", {Up(10h)}}, {"b", {Up(10h)}}};
  sim.resolver->answers = {Answer{{{"a", Cookie{"SRV", "1"}}, {"b", Cookie{"SRV", "2"}}}, {}},
                           Answer{{{"a", Cookie{"SRV", "3"}}}, {}}};
  sim.StartHA("drop-test", 300s);
  sim.RunFor(299s);
  // At 299 s only the first resolution, at 0 s, has run, so both instances are filed.
  EXPECT_EQ(extenderutil::FormatAppIds("drop-test").substr(0, 3), "2 [");

  // This run crosses the second resolution at 300 s, which names only a, now with cookie SRV=3.
  sim.RunFor(100s);
  auto a = sim.factory->For("a");
  auto b = sim.factory->For("b");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(b[0]->failed);
  EXPECT_EQ(b[0]->attempts.size(), 1u) << "a deleted instance is not restarted";
  EXPECT_TRUE(LoggedAt("INFO", "Deleting connection 'b'"));
  EXPECT_FALSE(a[0]->failed);
  EXPECT_EQ(a[0]->cookie, (Cookie{"SRV", "3"})) << "the answer's cookie goes to the connection";
  EXPECT_EQ(extenderutil::FormatAppIds("drop-test"), "1 [SRV=3]");
  EXPECT_EQ(sim.At(sim.resolver->resolutions), (std::vector<long>{0, 300}));
}

TEST_F(Supervision, FailedResolutionKeepsTheInstances) {
  sim.factory->scripts = {{"a", {Up(10h)}}};
  sim.resolver->answers = {Answer{{{"a", Cookie{"SRV", "1"}}}, {}},
                           Answer{{}, errors::New("Resolve found conflicting HA instances")}};
  sim.StartHA("keep-test", 300s);
  sim.RunFor(400s);

  auto a = sim.factory->For("a");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_FALSE(a[0]->failed);
  EXPECT_EQ(extenderutil::FormatAppIds("keep-test"), "1 [SRV=1]");
}

TEST_F(Supervision, MismatchOnVerificationDropsTheInstanceAndResolvesWithinFiveSeconds) {
  sim.factory->scripts = {{"a", {Up(60s), Up(10h)}}};
  sim.resolver->answers = {Answer{{{"a", Cookie{"SRV", "1"}}}, {}},
                           Answer{{{"a", Cookie{"SRV", "9"}}}, {}}};
  sim.resolver->verifications["a"] = {{std::nullopt, haresolver::ErrMismatchingAppID()}};
  sim.StartHA("mismatch-test", 300s);
  sim.RunFor(100s);

  // Ended at 60 s, due again at 62 s, where the cookie led to another instance.
  auto a = sim.factory->For("a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_TRUE(a[0]->failed);
  EXPECT_EQ(a[0]->attempts.size(), 1u);
  EXPECT_TRUE(LoggedAt("ERROR", "Connection 'a' could not be verified: mismatching appID"));
  // 67 s is 5 s after the verification at 62 s failed. The new connection for a starts right after
  // that resolution.
  EXPECT_EQ(sim.At(sim.resolver->resolutions), (std::vector<long>{0, 67}));
  EXPECT_EQ(a[1]->cookie, (Cookie{"SRV", "9"}));
  EXPECT_EQ(sim.At(a[1]->attempts), std::vector<long>{67});
  EXPECT_EQ(extenderutil::FormatAppIds("mismatch-test"), "1 [SRV=9]");
}

TEST_F(Supervision, FailedVerificationCountsAFailureAndARenewedCookieIsKept) {
  sim.factory->scripts = {{"a", {Up(60s), Up(10h)}}};
  sim.resolver->answers = {Answer{{{"a", Cookie{"SRV", "1"}}}, {}}};
  // The first verification runs at 62 s, after the normal end at 60 s. It fails and counts as the
  // first failure, so the next wait is 4 s. The second verification, at 66 s, confirms with a
  // renewed cookie.
  sim.resolver->verifications["a"] = {{std::nullopt, errors::New("Request failed with status 503")},
                                      {Cookie{"SRV", "renewed"}, {}}};
  sim.StartHA("verify-test", 300s);
  sim.RunFor(100s);

  auto a = sim.factory->For("a");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_TRUE(LoggedAt("ERROR", "Failed to verify connection 'a': Request failed with status 503"));
  EXPECT_TRUE(LoggedAt("INFO", "Waiting 4 sec before reconnect attempt 2"));
  // No Run happens at 62 s, because the failed verification stops the restart before the
  // connection is attempted.
  EXPECT_EQ(sim.At(a[0]->attempts), (std::vector<long>{0, 66}));
  EXPECT_EQ(a[0]->cookie, (Cookie{"SRV", "renewed"}));
  EXPECT_EQ(extenderutil::FormatAppIds("verify-test"), "1 [SRV=renewed]");
}

TEST_F(Supervision, ARunningInstanceIsNotStartedAgainWhenAnotherOneIsDue) {
  sim.factory->scripts = {{"a", {kRefused, Up(10h)}}};  // b is refused every time
  sim.resolver->answers = {Answer{{{"a", Cookie{"SRV", "1"}}, {"b", Cookie{"SRV", "2"}}}, {}}};
  sim.StartHA("overlap-test", 300s);
  sim.RunFor(100s);

  // a is up from 2 s, so b's restarts at 6, 14, 30 and 62 s do not start a again. b's next try, at
  // 122 s, lies beyond the 100 s run.
  EXPECT_EQ(sim.At(sim.factory->For("a").at(0)->attempts), (std::vector<long>{0, 2}));
  EXPECT_EQ(sim.At(sim.factory->For("b").at(0)->attempts),
            (std::vector<long>{0, 2, 6, 14, 30, 62}));
}

TEST_F(Supervision, FormatAppIdsListsTheInstancesOfOneService) {
  sim.factory->scripts = {{"a", {Up(10h)}}, {"b", {Up(10h)}}};
  sim.resolver->answers = {Answer{{{"a", Cookie{"SRV", "1"}}, {"b", std::nullopt}}, {}}};
  sim.StartHA("ssh-proxy", 300s);
  sim.RunFor(10s);

  std::string listed = extenderutil::FormatAppIds("ssh-proxy");
  // The order of instances in the listing is not fixed, so both orders are accepted. An instance
  // without a cookie shows as "No cookie".
  EXPECT_TRUE(listed == "2 [SRV=1,No cookie]" || listed == "2 [No cookie,SRV=1]") << listed;
  EXPECT_EQ(extenderutil::FormatAppIds("rdp-proxy"), "0");
  EXPECT_TRUE(LoggedAt("DEBUG", "New client instance: appId 'a' cookie 'SRV=1'"));
  EXPECT_TRUE(LoggedAt("DEBUG", "New client instance: appId 'b' cookie ''"));
}

}  // namespace
}  // namespace supervisortest
