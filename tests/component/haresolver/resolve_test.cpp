/*
 * Drives ResolveHAInstances against a test Balancer built from a list of Instance answers. It
 * checks the map of instance names to cookies that comes back, the error, how many requests
 * reached the balancer, and what was logged. Each table row gets a fresh balancer and resolver
 * with its own MaxInstances. The coroutine runs through Logged so that standard error lands in
 * log_, and InLog then looks for each expected line.
 */
#include <gmock/gmock.h>

#include "component/haresolver/resolver_fixture.hpp"

namespace hatest {
namespace {

using haresolver::Cookie;
using haresolver::Instances;

// An answer with no body and no cookies but the given status, which the resolver treats as a
// failed request.
Instance Failing(unsigned status) { return {"", {}, status, ""}; }

// One table row: the balancer's answers, the resolver's known cookie names, its request count, and
// the expected map, error and log lines.
struct ResolveCase {
  const char* name;
  std::vector<Instance> instances;
  std::vector<std::string> known;
  std::int64_t maxInstances;
  Instances expected;
  std::string error;  // empty: the resolution succeeds
  std::vector<std::string> lines;
};

TEST_F(ResolverTest, ResolutionFindsEachInstanceByTheCookieThatLeadsToIt) {
  const std::vector<ResolveCase> cases = {
      {"two instances behind a balancer",
       {Pinned("a"), Pinned("b")},
       {"SRV"},
       16,
       {{"a", Cookie{"SRV", "a"}}, {"b", Cookie{"SRV", "b"}}},
       "",
       {"[DEBUG] Got appID: 'a'\n", "[DEBUG] Known LB cookie: SRV\n", "[DEBUG] Resolved appID 'b' cookie 'SRV=b'\n",
        "[DEBUG] AppID 'a' is already resolved\n", "[INFO] Resolved 2 HA instances\n"}},
      {"only as many requests as instances allowed",
       {Pinned("a"), Pinned("b"), Pinned("c")},
       {"SRV"},
       2,
       {{"a", Cookie{"SRV", "a"}}, {"b", Cookie{"SRV", "b"}}},
       "",
       {"[INFO] Resolved 2 HA instances\n"}},
      {"the first known cookie counts, unknown ones are passed over",
       {{R"({"app_id":"a"})", {"TRACK=1", "LB=x", "SRV=a"}, 200, ""}},
       {"SRV", "LB"},
       4,
       {{"a", Cookie{"LB", "x"}}},
       "",
       {"[DEBUG] Unknown cookie 'TRACK=1', ignoring\n", "[DEBUG] Known LB cookie: LB\n"}},
      {"a server without a balancer is one instance without a cookie",
       {Bare("solo")},
       {""},
       16,
       {{"solo", std::nullopt}},
       "",
       {"[INFO] Resolved 1 HA instances\n"}},
      {"a server whose replies name no instance is one instance with the empty name",
       {{R"({"version":"7.1","status":"ok"})", {}, 200, ""}},
       {""},
       16,
       {{"", std::nullopt}},
       "",
       {"[DEBUG] Got appID: ''\n", "[INFO] Resolved 1 HA instances\n"}},
      {"a balancer cookie that is not known makes the instances conflict",
       {Pinned("a", "OTHER"), Pinned("b", "OTHER")},
       {"SRV"},
       16,
       {},
       "Resolve found conflicting HA instances",
       {"[DEBUG] Unknown cookie 'OTHER=a', ignoring\n", "[ERROR] Resolve found conflicting HA instances\n"}},
      {"names are compared exactly, a blank included",
       {Pinned("a"), Pinned("b")},
       {"A", " SRV"},
       16,
       {},
       "Resolve found conflicting HA instances",
       {}},
      {"two instances with the same cookie are both dropped",
       {{R"({"app_id":"a"})", {"SRV=shared"}, 200, ""}, {R"({"app_id":"b"})", {"SRV=shared"}, 200, ""}, Pinned("c")},
       {"SRV"},
       16,
       {{"c", Cookie{"SRV", "c"}}},
       "",
       {"[DEBUG] LB cookie for appID 'b' conflicts with appID 'a' cookie 'SRV=shared'\n"}},
      {"failed answers are skipped",
       {Failing(503), Pinned("a"), {"not json", {"SRV=x"}, 200, ""}},
       {"SRV"},
       16,
       {{"a", Cookie{"SRV", "a"}}},
       "",
       {"[ERROR] Request failed with status 503 Service Unavailable\n", "[ERROR] Content: not json\n"}},
      {"no answer at all is no instance and no error", {Failing(502)}, {"SRV"}, 16, {}, "",
       {"[INFO] Resolved 0 HA instances\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Balancer balancer(c.instances);
    auto params = For(balancer.URL(), c.known);
    // MaxInstances bounds the number of requests. With 2 allowed and instances a, b and c behind
    // the balancer, only a and b are found.
    params.MaxInstances = c.maxInstances;
    auto resolver = Make(params);
    ASSERT_TRUE(resolver);
    // Logged runs the coroutine to completion and leaves what it wrote to standard error in log_.
    auto [got, err] = Logged(resolver->ResolveHAInstances());
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(got, c.expected);
    // Every request is made, whatever was found by then, unless the resolution failed.
    if (c.error.empty()) {
      // Hits must equal MaxInstances even when fewer instances exist. For example, two instances
      // still take 16 requests, so the count is of requests made, not of instances found.
      EXPECT_EQ(balancer.Hits(), c.maxInstances);
    }
    // Every resolution logs the endpoint it connects to, with the balancer's URL verbatim.
    EXPECT_TRUE(InLog("[INFO] Connecting to Morvane at " + balancer.URL() + "\n")) << log_;
    for (const auto& line : c.lines) EXPECT_TRUE(InLog(line)) << line << log_;
  }
}

TEST_F(ResolverTest, EachRequestGoesOutWithoutCookiesOnItsOwnConnection) {
  // A balancer that pins by connection would give the same instance to every request.
  Balancer balancer({Pinned("a"), Pinned("b"), Pinned("c")});
  // For() without a cookie list knows only SRV.
  auto resolver = Make(For(balancer.URL()));
  auto [got, err] = Logged(resolver->ResolveHAInstances());
  ASSERT_FALSE(err);
  EXPECT_EQ(got.size(), 3u);
  // CookiesSent holds what each request carried. Every entry must be empty, so no request reuses a
  // cookie from an earlier answer.
  EXPECT_THAT(balancer.CookiesSent(), testing::Each(testing::IsEmpty()));
}

TEST_F(ResolverTest, AHugeInstanceNameIsKeptButClippedInTheLog) {
  // A name of 2^20 bytes, far beyond the 2000-byte bound checked on each log line below.
  std::string huge(1 << 20, 'x');
  Balancer balancer({Bare(huge)});
  auto params = For(balancer.URL());
  // Two requests both reach the single bare instance, which must still appear once in the result.
  params.MaxInstances = 2;
  auto [got, err] = Logged(Make(params)->ResolveHAInstances());
  ASSERT_FALSE(err);
  ASSERT_EQ(got.size(), 1u);
  // The map keeps the full name even though the log lines are clipped.
  EXPECT_EQ(got.begin()->first, huge);
  std::istringstream lines(log_);
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 2000u);
}

TEST_F(ResolverTest, AResolutionKeepsOnlyWhatTheStatusEndpointTrusts) {
  // The server's certificate is from another authority than the resolver trusts.
  testca::TestCA other("/CN=Other CA");
  Balancer balancer({Pinned("a")});
  auto params = For(balancer.URL());
  // Only the other CA is trusted, so the TLS handshake with the balancer fails on every request.
  params.TrustAnchorCertificate = other.PEM();
  params.MaxInstances = 2;
  auto [got, err] = Logged(Make(params)->ResolveHAInstances());
  // Handshake failures are logged and skipped like failed answers, leaving an empty result and no
  // error.
  EXPECT_FALSE(err);
  EXPECT_TRUE(got.empty());
  // The logged text names the request URL and then a tls: reason.
  EXPECT_THAT(log_, testing::HasSubstr("Get \"" + balancer.URL() + "\": tls: "));

  // TLSInsecure skips certificate verification, so the same server now yields instance a with its
  // cookie.
  params.TLSInsecure = true;
  auto [insecure, insecureErr] = Logged(Make(params)->ResolveHAInstances());
  EXPECT_EQ(insecure, (Instances{{"a", Cookie{"SRV", "a"}}}));
}

}  // namespace
}  // namespace hatest
