/*
 * Checks VerifyHAInstance, which sends a request carrying a stored cookie and compares the
 * instance that answers with the expected appID. It returns the cookie, taking a renewed value
 * from Set-Cookie when there is one, or an error. The cases in the first test share one balancer
 * and resolver, and CookiesSent().back() shows the cookie of the latest request. Without a cookie
 * no request is made at all.
 */
#include <gmock/gmock.h>

#include "component/haresolver/resolver_fixture.hpp"

namespace hatest {
namespace {

using haresolver::Cookie;

TEST_F(ResolverTest, VerificationKeepsRenewsOrRefusesTheCookie) {
  Instance renewing = Pinned("b");
  // Three Set-Cookie values. The last SRV one, b3, must win, the Path attribute is dropped and
  // OTHER is ignored.
  renewing.setCookies = {"SRV=b2; Path=/", "OTHER=1", "SRV=b3; Path=/"};
  Balancer balancer({Pinned("a"), renewing, {"{\"app_id\":\"c\"}", {}, 503, "SRV=c"}});
  auto resolver = Make(For(balancer.URL()));

  struct Case {
    const char* name;
    std::string appId;
    std::optional<Cookie> cookie;
    std::optional<Cookie> expected;
    std::string error;
    std::string cookieSent;
  };
  const std::vector<Case> cases = {
      {"the same instance keeps its cookie", "a", Cookie{"SRV", "a"}, Cookie{"SRV", "a"}, "", "SRV=a"},
      {"a renewed value is taken, the last one", "b", Cookie{"SRV", "b"}, Cookie{"SRV", "b3"}, "", "SRV=b"},
      {"another instance answers", "b", Cookie{"SRV", "a"}, std::nullopt, "mismatching appID", "SRV=a"},
      {"a failed answer", "c", Cookie{"SRV", "c"}, std::nullopt, "Request failed with status 503 Service Unavailable",
       "SRV=c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, err] = Logged(resolver->VerifyHAInstance(c.appId, c.cookie));
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(got, c.expected);
    // The request carries the given cookie as name=value, not the renewed one, so for b it sends
    // SRV=b even though b3 is returned.
    EXPECT_EQ(balancer.CookiesSent().back(), c.cookieSent);
    EXPECT_TRUE(InLog("[DEBUG] Verifying appID '" + c.appId + "' using cookie '" + c.cookieSent + "'\n")) << log_;
  }
}

TEST_F(ResolverTest, AMismatchIsTheOneErrorTheSupervisorRecognises) {
  Balancer balancer({Pinned("a")});
  auto [got, err] = Logged(Make(For(balancer.URL()))->VerifyHAInstance("b", Cookie{"SRV", "a"}));
  // Is compares with the value from ErrMismatchingAppID, not with the message text.
  EXPECT_TRUE(err.Is(haresolver::ErrMismatchingAppID()));
}

TEST_F(ResolverTest, NothingToVerifyWithoutACookie) {
  Balancer balancer({Pinned("a")});
  auto [got, err] = Logged(Make(For(balancer.URL()))->VerifyHAInstance("a", std::nullopt));
  EXPECT_FALSE(err);
  EXPECT_FALSE(got);
  // Zero hits: with no cookie nothing is sent, and neither a cookie nor an error comes back.
  EXPECT_EQ(balancer.Hits(), 0);
}

}  // namespace
}  // namespace hatest
