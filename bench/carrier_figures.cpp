// Figures of web-application launches in real podman containers: the time from MSG_CARRIER_DIAL to
// the dial's reply for a new container (cold) and a running one (warm), beside the time the same
// runtime commands take when run directly; and eight sessions launched at once beside a running
// session's relay. The agent and the direct commands take turns going first, and each round
// compares the two it ran; the time spent outside the runtime commands (from the kernel's process
// events) is shown apart, since the commands' own times swing by hundreds of milliseconds on a
// busy machine. It starts by removing its own containers and the host-port forwards left behind
// for containers that are gone. Runs as root under tests/support/with-private-opt:
//   tests/support/with-private-opt build/bench/carrier_figures [rounds, default 5]
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "carrier/web_app_dial.hpp"
#include "child_times.hpp"
#include "extender/client.hpp"
#include "extender_protocol/messages.hpp"
#include "net/runtime.hpp"
#include "relay_sink.hpp"
#include "support/containers/leftover_forwards.hpp"
#include "support/containers/podman_host.hpp"
#include "support/private_opt.hpp"
#include "support/relay_client_params.hpp"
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
constexpr int kDefaultRounds = 5;
constexpr int kAtOnce = 8;
// Outside the agent's default range of host ports.
constexpr int kDirectBurstPort = 15100;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The relay's rate in MiB/s over pieces of 64 MiB sent by the server: `pieces` of them, or, with
// `going`, as many as go while it holds (one at least); negative when a piece did not get through.
double RelayRate(devserver::DataConnection& data, const benchsupport::Sink& sink, int pieces,
                 const std::atomic<bool>* going) {
  constexpr std::uint64_t kPiece = 64 << 20;
  double seconds = 0;
  int sent = 0;
  while (going ? sent == 0 || going->load() : sent < pieces) {
    auto took = benchsupport::RelaySeconds(data, sink, kPiece);
    if (!took) return -1;
    seconds += *took;
    ++sent;
  }
  return sent * 64.0 / seconds;
}

std::string ContainerName(const std::string& session) {
  return std::string("morvane-session-") + kAgentName + "-" + session;
}

// This benchmark's containers, also those a run cut short left behind, which would turn cold
// launches warm and take the direct runs' names.
void RemoveBenchContainers() {
  auto found = Podman({"ps", "-aq", "--filter", "name=" + ContainerName("")});
  std::istringstream ids(found.out);
  for (std::string id; std::getline(ids, id);) Podman({"rm", "-f", "-t", "0", id});
}

// A figure, or "failed" for a negative one.
std::string Figure(double value) {
  if (value < 0) return "failed";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// A measured stretch: its wall time (negative when it failed) and the part of it during which no
// runtime command ran.
struct Timed {
  double wall = -1;
  double outside = 0;
};

template <class Work>
Timed Measure(benchsupport::ChildTimes& children, Work work) {
  auto start = Clock::now();
  bool ok = work();
  auto end = Clock::now();
  if (!ok) return {};
  double wall = Ms(end - start);
  return {wall, wall - children.BusyMs(start, end)};
}

Timed TimedDial(benchsupport::ChildTimes& children, devserver::RelayServer& server, const std::string& id,
                const std::string& session) {
  return Measure(children, [&] {
    auto answer = server.CarrierDial(WebRequest(id, session), 120s);
    if (!answer || !answer->Status.empty() || answer->number != proto::MSG_CARRIER_DIAL_REPLY) {
      std::fprintf(stderr, "dial %s failed: %s\n", id.c_str(), answer ? answer->Status.c_str() : "no answer");
      return false;
    }
    return true;
  });
}

// The runtime commands of a launch (or a reuse) run one after the other, directly, as the agent
// runs them: the container's ID where the agent has it, its name where the agent has that.
Timed RuntimeFloor(benchsupport::ChildTimes& children, const std::string& session, int port, bool cold) {
  std::string name = ContainerName(session);
  std::ofstream("/opt/morvane/tmp/floor.env") << "A=1\n";
  return Measure(children, [&] {
    Podman({"version"});
    Podman({"network", "inspect", "kiosked"});
    auto found = Podman({"ps", "-aqf", "name=" + name});
    std::string id = found.out.substr(0, found.out.find('\n'));
    if (cold) {
      Podman({"ps", "--format", "'{{.Ports}}'"});
      auto run = Podman({"run", "--env-file", "/opt/morvane/tmp/floor.env", "--rm", "--network", "bridge", "--name",
                         name, "-p", "127.0.0.1:" + std::to_string(port) + ":3389", "--shm-size=1gb", "-d",
                         testcontainers::kFirefoxImage});
      if (run.status != 0) {
        std::fprintf(stderr, "podman run failed: %s\n", run.err.c_str());
        return false;
      }
      id = run.out.substr(0, run.out.find('\n'));
    }
    Podman({"port", id});
    if (cold) Podman({"network", "connect", "kiosked", name});
    return Podman({"exec", "-i", id, "/root/wait_for_startup.sh"}).status == 0;
  });
}

double PodmanRunAlone(const std::string& session, int port) {
  auto start = Clock::now();
  auto run = Podman({"run", "--rm", "--network", "bridge", "--name", ContainerName(session), "-p",
                     "127.0.0.1:" + std::to_string(port) + ":3389", "-d", testcontainers::kFirefoxImage});
  double took = Ms(Clock::now() - start);
  return run.status == 0 ? took : -1;
}

// Eight launches at once beside the relay: each one's time (negative when it failed), ascending,
// how long until all had ended, and the relay's rate meanwhile.
struct Burst {
  std::vector<double> times;
  double wall = 0;
  double relay = -1;

  int Succeeded() const {
    return static_cast<int>(std::count_if(times.begin(), times.end(), [](double t) { return t >= 0; }));
  }

  void PrintTimes(const char* what) const {
    std::printf("  %-44s", what);
    for (double took : times) std::printf(" %s", Figure(took).c_str());
    std::printf("\n");
  }
};

template <class Launch>
Burst AtOnce(devserver::DataConnection& data, const benchsupport::Sink& sink, Launch launch) {
  std::atomic<bool> launching = true;
  auto relaying = std::async(std::launch::async, [&] { return RelayRate(data, sink, 0, &launching); });
  std::vector<std::future<double>> launches;
  auto start = Clock::now();
  for (int i = 0; i < kAtOnce; ++i) launches.push_back(std::async(std::launch::async, launch, i));
  Burst burst;
  for (auto& f : launches) burst.times.push_back(f.get());
  burst.wall = Ms(Clock::now() - start);
  launching = false;
  burst.relay = relaying.get();
  std::sort(burst.times.begin(), burst.times.end());
  return burst;
}

// Per round figures of one kind of launch: the agent's and the direct commands' own.
struct Series {
  std::vector<double> agent, direct, added, agentOutside, directOutside;

  void Add(const Timed& byAgent, const Timed& byHand) {
    if (byAgent.wall < 0 || byHand.wall < 0) return;
    agent.push_back(byAgent.wall);
    direct.push_back(byHand.wall);
    added.push_back(byAgent.wall - byHand.wall);
    agentOutside.push_back(byAgent.outside);
    directOutside.push_back(byHand.outside);
  }

  void Print(const char* what) const {
    std::printf("  %-26s agent %8.1f   same runtime commands run directly %8.1f   added %6.1f\n", what,
                Median(agent), Median(direct), Median(added));
    std::printf("  %-26s outside the runtime commands: agent %6.1f   direct %6.1f   added %6.1f\n", "",
                Median(agentOutside), Median(directOutside), Median(agentOutside) - Median(directOutside));
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : kDefaultRounds;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: %s [rounds]\n", argv[0]);
    return 2;
  }
  if (!testsupport::EmptyPrivateOpt()) {
    std::fprintf(stderr, "%s\n", testsupport::kNotPrivateOpt);
    return 2;
  }
  if (!testcontainers::PodmanUnusable().empty()) {
    std::fprintf(stderr, "%s\n", testcontainers::PodmanUnusable().c_str());
    return 2;
  }
  testcontainers::UseHostContainersConf("/opt/morvane/containers.conf");
  RemoveBenchContainers();
  // A launch that draws a port with a leftover forward fails, whatever the agent does.
  for (int port : testcontainers::RemoveLeftoverForwards()) {
    std::fprintf(stderr, "removed the leftover forward of port %d, whose container is gone\n", port);
  }
  std::filesystem::create_directories("/opt/morvane/tmp");
  std::filesystem::create_directories("/opt/morvane/carrier");
  std::ofstream("/opt/morvane/carrier/gw.crt") << "CERT\n";
  std::ofstream("/opt/morvane/carrier/gw.key") << "KEY\n";
  testcontainers::LoadCarrierConfig(std::string("carrier_name = \"") + kAgentName + "\"\ndocker_network_enabled = true\n" +
                                    "web_browsers.default = \"" + testcontainers::kFirefoxImage + "\"\n",
                                    "[web_container]\ntimezone = \"UTC\"\n");
  auto files = std::make_shared<filetransfer::Notifier>();
  extender::RegisterHandler(proto::MSG_CARRIER_DIAL, carrier::CarrierDialDispatchEntry(files));

  devserver::RelayServer server;
  auto p = devserver::RelayClientParams(server, "bench");
  p.ServiceIdentifier = "1";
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

  std::string eventsErr;
  auto children = benchsupport::ChildTimes::Listen(eventsErr);
  if (!children) {
    std::fprintf(stderr, "%s\n", eventsErr.c_str());
    return 2;
  }

  // A relay of a running session, which moves data alone and then while the eight launch: a
  // runtime command that held up an io thread would show in its rate.
  benchsupport::Sink sink;
  auto bulk = server.Dial("bulk", "tcp", sink.Address());
  auto data = bulk && bulk->Status.empty() ? server.Data("bulk") : nullptr;
  if (!data) {
    std::fprintf(stderr, "the relay beside the launches could not be dialled\n");
    return 1;
  }

  std::map<std::string, std::string> passwords;
  std::vector<std::string> sessions;
  for (int i = 0; i < rounds; ++i) sessions.push_back("cold-" + std::to_string(i));
  for (int i = 0; i < kAtOnce; ++i) sessions.push_back("many-" + std::to_string(i));
  for (const auto& s : sessions) passwords[s] = "pw";
  server.Kiosk().SetPasswords(passwords);

  Series cold, warm;
  std::vector<double> runAlone;
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    std::string n = std::to_string(i);
    Timed agentCold, agentWarm, directCold, directWarm;
    auto byAgent = [&] {
      agentCold = TimedDial(*children, server, "c" + n, "cold-" + n);
      agentWarm = TimedDial(*children, server, "w" + n, "cold-" + n);
    };
    auto byHand = [&] {
      directCold = RuntimeFloor(*children, "floor-" + n, 14900 + i, true);
      directWarm = RuntimeFloor(*children, "floor-" + n, 0, false);
    };
    // Whoever goes second meets a runtime that has just done the same work.
    if (i % 2 == 0) {
      byAgent();
      byHand();
    } else {
      byHand();
      byAgent();
    }
    for (const Timed* t : {&agentCold, &agentWarm, &directCold, &directWarm}) failures += t->wall < 0;
    cold.Add(agentCold, directCold);
    warm.Add(agentWarm, directWarm);
    double alone = PodmanRunAlone("alone-" + n, 14950 + i);
    if (alone >= 0) runAlone.push_back(alone);
  }

  double relayAlone = RelayRate(*data, sink, 4, nullptr);
  Burst agentBurst = AtOnce(*data, sink, [&children, &server](int i) {
    return TimedDial(*children, server, "m" + std::to_string(i), "many-" + std::to_string(i)).wall;
  });
  // The same runtime commands run directly, on ports the agent does not draw from: what is left
  // of the relay's rate while the machine runs eight launches at all.
  Burst directBurst = AtOnce(*data, sink, [&children](int i) {
    return RuntimeFloor(*children, "burst-" + std::to_string(i), kDirectBurstPort + i, true).wall;
  });

  // Removed from inside this mount namespace, the only one that sees their network namespaces.
  RemoveBenchContainers();
  devserver::RunSync(client->Close());
  running.wait_for(5s);

  if (cold.agent.empty() || warm.agent.empty()) {
    std::fprintf(stderr, "no launch succeeded\n");
    return 1;
  }
  std::printf("launch, MSG_CARRIER_DIAL to reply, median of %d rounds, agent and direct taking turns (ms)\n", rounds);
  cold.Print("cold (new container):");
  warm.Print("warm (running container):");
  if (!runAlone.empty()) std::printf("  podman run alone:         %8.1f\n", Median(runAlone));
  std::printf("%d sessions launched at once: %d succeeded, all replied within %.1f ms\n", kAtOnce,
              agentBurst.Succeeded(), agentBurst.wall);
  agentBurst.PrintTimes("each launch (ms):");
  directBurst.PrintTimes("same runtime commands run directly (ms):");
  std::printf("  a running session's relay (MiB/s): alone %s, while the agent launches %s, while the commands run "
              "directly %s\n",
              Figure(relayAlone).c_str(), Figure(agentBurst.relay).c_str(), Figure(directBurst.relay).c_str());
  std::printf("failed dials: %d\n", failures);
  bool relayed = relayAlone > 0 && agentBurst.relay > 0 && directBurst.relay > 0;
  return agentBurst.Succeeded() == kAtOnce && failures == 0 && relayed ? 0 : 1;
}
