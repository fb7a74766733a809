// Wall time of one HA resolution (16 status requests, each on a new connection) through real
// haproxy before three development servers, beside the same resolution against one server
// directly. TLS handshakes dominate both.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "haresolver/ha_resolver.hpp"
#include "logging/logging.hpp"
#include "net/runtime.hpp"
#include "support/agent/agent_server.hpp"
#include "support/agent/haproxy_balancer.hpp"
#include "support/run_sync.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// With 20 sorted samples, the median is index 10 and the 90th percentile index 18.
constexpr int kRuns = 20;

struct Figures {
  double p50ms;
  double p90ms;
  std::size_t instances;
};

// Builds a new resolver for each call and times kRuns full resolutions. The first failure exits
// with 2, and the instance count reported is that of the last run.
Figures Measure(const std::string& url, const std::string& caPem) {
  haresolver::Params params;
  params.APIEndPoint = url;
  params.TrustAnchorCertificate = caPem;
  params.KnownCookies = {"SRV"};
  params.MaxInstances = 16;
  auto [resolver, err] = haresolver::NewHAResolver(params);
  if (err) {
    std::fprintf(stderr, "NewHAResolver: %s\n", err.Message().c_str());
    std::exit(2);
  }
  std::vector<double> ms;
  std::size_t instances = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto start = clock_type::now();
    auto answer = devserver::RunSync(resolver->ResolveHAInstances());
    ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
    if (answer.err) {
      std::fprintf(stderr, "resolution failed: %s\n", answer.err.Message().c_str());
      std::exit(2);
    }
    instances = answer.value.size();
  }
  std::sort(ms.begin(), ms.end());
  // With 20 samples this takes ms[10] and ms[18].
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10], instances};
}

}  // namespace

int main() {
  logging::SetLoggingLevel("ERROR");
  net::StartIoThreads();
  std::string error;
  // Three servers behind haproxy; a null balancer means the site failed to start, with the reason
  // in `error`.
  auto site = devserver::StartHaSite(3, "SRV", error);
  if (!site.balancer) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  auto& servers = site.servers;
  const std::string path = "/extender-service/api/v1/status";
  // Both measurements use the first server's CA.
  auto through = Measure("https://127.0.0.1:" + std::to_string(site.balancer->Port()) + path, servers[0]->CaPem());
  auto direct = Measure(servers[0]->PublicEndpoint() + path, servers[0]->CaPem());
  std::printf("HA resolution, 16 requests each on a new connection, %d runs:\n", kRuns);
  std::printf("  through haproxy to 3 servers: p50 %6.1f ms  p90 %6.1f ms  (%zu instances)\n", through.p50ms,
              through.p90ms, through.instances);
  std::printf("  one server directly:          p50 %6.1f ms  p90 %6.1f ms  (%zu instance)\n", direct.p50ms,
              direct.p90ms, direct.instances);
  return 0;
}
