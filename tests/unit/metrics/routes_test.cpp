#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/health.hpp"
#include "metrics/registry.hpp"
#include "metrics/routes.hpp"

namespace {

using testing::HasSubstr;

TEST(RoutesTest, AnswersByPathThenMethod) {
  metrics::Registry registry;
  registry.SetControlConnection("extender-service", "1", true);
  struct Case {
    std::string method, target;
    unsigned status;
    std::string contentType, allow, bodyHas;
  };
  const std::vector<Case> cases = {
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", "", "# TYPE morvane_dials_total counter"},
      {"HEAD", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", "", "morvane_build_info"},
      {"GET", "/metrics?name[]=x", 200, "text/plain; version=0.0.4; charset=utf-8", "", "morvane_relays_open"},
      {"GET", "/healthz", 200, "text/plain; charset=utf-8", "", "ok\n"},
      {"POST", "/metrics", 405, "text/plain; charset=utf-8", "GET, HEAD", "method not allowed"},
      {"DELETE", "/healthz", 405, "text/plain; charset=utf-8", "GET, HEAD", "method not allowed"},
      {"BREW", "/healthz", 405, "text/plain; charset=utf-8", "GET, HEAD", "method not allowed"},
      {"GET", "/", 404, "text/plain; charset=utf-8", "", "not found"},
      {"GET", "/metrics/", 404, "text/plain; charset=utf-8", "", "not found"},
      {"GET", "/METRICS", 404, "text/plain; charset=utf-8", "", "not found"},
      {"GET", "http://host/metrics", 404, "text/plain; charset=utf-8", "", "not found"},
      {"POST", "/other", 404, "text/plain; charset=utf-8", "", "not found"},
      {"GET", "*", 404, "text/plain; charset=utf-8", "", "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto answer = metrics::Route(c.method, c.target, registry);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.contentType, c.contentType);
    EXPECT_EQ(answer.allow, c.allow);
    EXPECT_THAT(answer.body, HasSubstr(c.bodyHas));
  }
}

TEST(HealthTest, OkWhileAnyControlConnectionIsUp) {
  using Connection = metrics::Snapshot::ControlConnection;
  struct Case {
    std::string name;
    std::vector<Connection> control;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"none made yet", {}, false, "no control connection has been made yet"},
      {"one up", {{"extender-service", "1", true}}, true, "ok"},
      {"one of two up", {{"rdp-proxy", "1", false}, {"ssh-proxy", "1", true}}, true, "ok"},
      {"all down", {{"rdp-proxy", "1", false}, {"ssh-proxy", "2", false}}, false,
       "no control connection is up (down: rdp-proxy/1 ssh-proxy/2)"},
      {"a service name with a line break stays on one line", {{"a\nb", "1", false}}, false,
       "no control connection is up (down: a b/1)"},
  };
  for (const auto& c : cases) {
    metrics::Snapshot snapshot;
    snapshot.control = c.control;
    auto health = metrics::CheckHealth(snapshot);
    EXPECT_EQ(health.ok, c.ok) << c.name;
    EXPECT_EQ(health.text, c.text) << c.name;
  }
}

TEST(HealthTest, HealthzFollowsTheConnectionsComingAndGoing) {
  metrics::Registry registry;
  EXPECT_EQ(metrics::Route("GET", "/healthz", registry).status, 503u);
  registry.SetControlConnection("extender-service", "1", true);
  EXPECT_EQ(metrics::Route("GET", "/healthz", registry).status, 200u);
  registry.SetControlConnection("extender-service", "1", false);
  auto down = metrics::Route("GET", "/healthz", registry);
  EXPECT_EQ(down.status, 503u);
  EXPECT_EQ(down.body, "no control connection is up (down: extender-service/1)\n");
}

}  // namespace
