// Figures of web-application launches in real podman containers: the time from MSG_CARRIER_DIAL to
// the dial's reply for a new container (cold) and a running one (warm), beside the time the same
// runtime commands take when run directly; and eight sessions launched at once. Runs as root under
// tests/support/with-private-opt.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "carrier/web_app_dial.hpp"
#include "extender/client.hpp"
#include "extender_protocol/messages.hpp"
#include "net/runtime.hpp"
#include "support/containers/podman_host.hpp"
#include "support/private_opt.hpp"
#include "support/relay_server.hpp"
#include "support/run_sync.hpp"
#include "support/web_request.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace proto = extender_protocol;
using devserver::WebRequest;
using testcontainers::Podman;

constexpr const char* kAgentName = "gwbench";
constexpr int kRounds = 5;
constexpr int kAtOnce = 8;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string ContainerName(const std::string& session) {
  return std::string("morvane-session-") + kAgentName + "-" + session;
}

// One timed dial; negative when it failed.
double TimedDial(devserver::RelayServer& server, const std::string& id, const std::string& session) {
  auto start = Clock::now();
  auto answer = server.CarrierDial(WebRequest(id, session), 120s);
  auto took = Ms(Clock::now() - start);
  if (!answer || !answer->Status.empty() || answer->number != proto::MSG_CARRIER_DIAL_REPLY) {
    std::fprintf(stderr, "dial %s failed: %s\n", id.c_str(), answer ? answer->Status.c_str() : "no answer");
    return -1;
  }
  return took;
}

// The runtime commands of a launch (or a reuse) run one after the other, directly.
double RuntimeFloor(const std::string& session, int port, bool cold) {
  std::string name = ContainerName(session);
  std::ofstream("/opt/morvane/tmp/floor.env") << "A=1\n";
  auto start = Clock::now();
  Podman({"version"});
  Podman({"network", "inspect", "kiosked"});
  Podman({"ps", "-aqf", "name=" + name});
  std::string id = name;
  if (cold) {
    Podman({"ps", "--format", "'{{.Ports}}'"});
    auto run = Podman({"run", "--env-file", "/opt/morvane/tmp/floor.env", "--rm", "--network", "bridge", "--name", name,
                       "-p", "127.0.0.1:" + std::to_string(port) + ":3389", "--shm-size=1gb", "-d",
                       testcontainers::kFirefoxImage});
    if (run.status != 0) std::fprintf(stderr, "podman run failed: %s\n", run.err.c_str());
  }
  Podman({"port", id});
  if (cold) Podman({"network", "connect", "kiosked", name});
  Podman({"exec", "-i", id, "/root/wait_for_startup.sh"});
  return Ms(Clock::now() - start);
}

double PodmanRunAlone(const std::string& session, int port) {
  auto start = Clock::now();
  auto run = Podman({"run", "--rm", "--network", "bridge", "--name", ContainerName(session), "-p",
                     "127.0.0.1:" + std::to_string(port) + ":3389", "-d", testcontainers::kFirefoxImage});
  double took = Ms(Clock::now() - start);
  return run.status == 0 ? took : -1;
}

}  // namespace

int main() {
  if (!testsupport::EmptyPrivateOpt()) {
    std::fprintf(stderr, "%s\n", testsupport::kNotPrivateOpt);
    return 2;
  }
  if (!testcontainers::PodmanUnusable().empty()) {
    std::fprintf(stderr, "%s\n", testcontainers::PodmanUnusable().c_str());
    return 2;
  }
  std::filesystem::create_directories("/opt/morvane/tmp");
  std::filesystem::create_directories("/opt/morvane/carrier");
  std::ofstream("/opt/morvane/carrier/gw.crt") << "CERT\n";
  std::ofstream("/opt/morvane/carrier/gw.key") << "KEY\n";
  testcontainers::UseHostContainersConf("/opt/morvane/containers.conf");
  testcontainers::LoadCarrierConfig(std::string("carrier_name = \"") + kAgentName + "\"\ndocker_network_enabled = true\n" +
                                    "web_browsers.default = \"" + testcontainers::kFirefoxImage + "\"\n",
                                    "[web_container]\ntimezone = \"UTC\"\n");
  auto files = std::make_shared<filetransfer::Notifier>();
  extender::RegisterHandler(proto::MSG_CARRIER_DIAL, carrier::CarrierDialDispatchEntry(files));

  devserver::RelayServer server;
  extender::ClientParameters p;
  p.BaseURL = server.BaseUrl();
  p.TrustAnchorCertificate = server.CaPem();
  p.ClientID = "bench";
  p.ClientSecret = "bench";
  p.Protocol = "extender-service";
  p.ServiceIdentifier = "1";
  p.AllowLoopBackTarget = true;
  p.UDPConnectionTimeout = 30s;
  auto [client, err] = devserver::RunSync(extender::NewClient(std::move(p)));
  if (err) {
    std::fprintf(stderr, "registration failed: %s\n", err.Message().c_str());
    return 1;
  }
  client->IsPodman = true;
  client->DockerBinaryPath = testcontainers::kPodman;
  client->DockerContainerCertFileName = "/opt/morvane/carrier/gw.crt";
  client->DockerContainerKeyFileName = "/opt/morvane/carrier/gw.key";
  auto running = boost::asio::co_spawn(net::Io(), client->Run(), boost::asio::use_future);
  server.WaitRegistered();

  std::map<std::string, std::string> passwords;
  std::vector<std::string> sessions;
  for (int i = 0; i < kRounds; ++i) sessions.push_back("cold-" + std::to_string(i));
  for (int i = 0; i < kAtOnce; ++i) sessions.push_back("many-" + std::to_string(i));
  for (const auto& s : sessions) passwords[s] = "pw";
  server.Kiosk().SetPasswords(passwords);

  std::vector<double> cold, warm, coldFloor, warmFloor, runAlone;
  int failures = 0;
  for (int i = 0; i < kRounds; ++i) {
    for (auto [id, into] : {std::pair{"c", &cold}, std::pair{"w", &warm}}) {
      double took = TimedDial(server, id + std::to_string(i), "cold-" + std::to_string(i));
      if (took < 0) {
        ++failures;
      } else {
        into->push_back(took);
      }
    }
    coldFloor.push_back(RuntimeFloor("floor-" + std::to_string(i), 14900 + i, true));
    warmFloor.push_back(RuntimeFloor("floor-" + std::to_string(i), 0, false));
    double alone = PodmanRunAlone("alone-" + std::to_string(i), 14950 + i);
    if (alone >= 0) runAlone.push_back(alone);
  }

  std::vector<std::future<double>> many;
  auto start = Clock::now();
  for (int i = 0; i < kAtOnce; ++i) {
    many.push_back(std::async(std::launch::async, [&server, i] {
      return TimedDial(server, "m" + std::to_string(i), "many-" + std::to_string(i));
    }));
  }
  int manyOk = 0;
  double slowest = 0;
  for (auto& f : many) {
    double took = f.get();
    if (took >= 0) ++manyOk;
    slowest = std::max(slowest, took);
  }
  double manyWall = Ms(Clock::now() - start);

  for (int i = 0; i < kRounds; ++i) {
    for (const char* prefix : {"cold-", "floor-", "alone-"}) {
      Podman({"rm", "-f", "-t", "0", ContainerName(prefix + std::to_string(i))});
    }
  }
  for (int i = 0; i < kAtOnce; ++i) Podman({"rm", "-f", "-t", "0", ContainerName("many-" + std::to_string(i))});
  devserver::RunSync(client->Close());
  running.wait_for(5s);

  if (cold.empty() || warm.empty()) {
    std::fprintf(stderr, "no launch succeeded\n");
    return 1;
  }
  std::printf("launch, MSG_CARRIER_DIAL to reply, median of %d (ms)\n", kRounds);
  std::printf("  cold (new container):     agent %8.1f   same runtime commands run directly %8.1f   added %6.1f\n",
              Median(cold), Median(coldFloor), Median(cold) - Median(coldFloor));
  std::printf("  warm (running container): agent %8.1f   same runtime commands run directly %8.1f   added %6.1f\n",
              Median(warm), Median(warmFloor), Median(warm) - Median(warmFloor));
  if (!runAlone.empty()) std::printf("  podman run alone:         %8.1f\n", Median(runAlone));
  std::printf("%d sessions launched at once: %d succeeded, all replied within %.1f ms (slowest %.1f ms)\n", kAtOnce,
              manyOk, manyWall, slowest);
  std::printf("failed dials: %d\n", failures);
  return manyOk == kAtOnce && failures == 0 ? 0 : 1;
}
