// A fault-injection run of the built agent over a real network path. The agent runs in a network
// namespace of its own (its host, with the targets), joined by a veth pair to the namespace of
// this process (the servers: two HA instances of the development server behind real haproxy).
// Packets are dropped on the link at a set rate and every chunk towards the servers is delayed
// with jitter. Meanwhile long relays carry checksummed streams both ways, short dials and UDP
// pairs come and go, a host posts to the deployment proxy every second, and faults are injected
// on a seeded schedule printed at the start. At the end one table tells what each fault cost and
// whether any byte was corrupted or lost.
// Needs root and a private /opt/morvane:
//   tests/support/with-private-opt build/bench/chaos [--minutes 10] [--loss 0.01] [--delay-ms 20]
//     [--jitter-ms 10] [--seed 1] [--relays 8] [--rate-kib 256] [--log /tmp/chaos-agent.log]
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chaos_forwarder.hpp"
#include "chaos_net.hpp"
#include "chaos_streams.hpp"
#include "extender_protocol/relay.hpp"
#include "extender_protocol/versions.hpp"
#include "secsh/marshal.hpp"
#include "secsh/unmarshal.hpp"
#include "process_figures.hpp"
#include "support/agent/agent_server.hpp"
#include "support/agent/haproxy_balancer.hpp"
#include "support/agent/installed_agent.hpp"
#include "support/free_port.hpp"
#include "support/private_opt.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using chaos::TargetPlay;

constexpr const char* kService = "extender-service";
constexpr unsigned short kTargetPort = 7001;
constexpr unsigned short kUdpPort = 7002;
constexpr unsigned short kProxyPort = 7443;

struct Options {
  double minutes = 10;
  double loss = 0.01;
  int delayMs = 20;
  int jitterMs = 10;
  unsigned seed = 1;
  int relays = 8;
  std::uint64_t rateKiB = 256;
  std::string log = "/tmp/chaos-agent.log";
};

[[noreturn]] void Usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--minutes M] [--loss SHARE] [--delay-ms N] [--jitter-ms N] [--seed N] [--relays N] "
               "[--rate-kib N] [--log FILE]\n",
               self);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) Usage(argv[0]);
    std::string name = argv[i], value = argv[i + 1];
    try {
      if (name == "--minutes") o.minutes = std::stod(value);
      else if (name == "--loss") o.loss = std::stod(value);
      else if (name == "--delay-ms") o.delayMs = std::stoi(value);
      else if (name == "--jitter-ms") o.jitterMs = std::stoi(value);
      else if (name == "--seed") o.seed = static_cast<unsigned>(std::stoul(value));
      else if (name == "--relays") o.relays = std::stoi(value);
      else if (name == "--rate-kib") o.rateKiB = std::stoull(value);
      else if (name == "--log") o.log = value;
      else Usage(argv[0]);
    } catch (const std::exception&) {
      Usage(argv[0]);
    }
  }
  if (o.minutes <= 0 || o.loss < 0 || o.loss > 1 || o.delayMs < 0 || o.jitterMs < 0 || o.jitterMs > o.delayMs ||
      o.relays < 1 || o.rateKiB < 1) {
    Usage(argv[0]);
  }
  return o;
}

// The faults the run injects, in the table's order.
enum class Fault { ServerRestart, InstanceStop, LinkDown5, LinkDown60, TargetReset, TargetStall, DiskFullUpgrade };
constexpr Fault kFaults[] = {Fault::ServerRestart, Fault::InstanceStop, Fault::LinkDown5,      Fault::LinkDown60,
                             Fault::TargetReset,   Fault::TargetStall,  Fault::DiskFullUpgrade};

const char* Name(Fault f) {
  switch (f) {
    case Fault::ServerRestart: return "server killed, back after 10 s";
    case Fault::InstanceStop: return "one HA instance stopped for 60 s";
    case Fault::LinkDown5: return "link down for 5 s";
    case Fault::LinkDown60: return "link down for 60 s";
    case Fault::TargetReset: return "target resets mid-stream";
    case Fault::TargetStall: return "target stops reading";
    case Fault::DiskFullUpgrade: return "disk full during an upgrade transfer";
  }
  return "";
}

// When each fault starts, spread over the run with a seeded order; every fault at least three
// times when the run is long enough, the long ones apart from each other.
std::vector<std::pair<clock_type::duration, Fault>> Schedule(const Options& o) {
  std::mt19937 random(o.seed);
  std::vector<Fault> order;
  for (int round = 0; round < 3; ++round) order.insert(order.end(), std::begin(kFaults), std::end(kFaults));
  std::shuffle(order.begin(), order.end(), random);
  // The first minute is quiet, so the start figures are the agent's at rest; the last serves
  // the long faults' recovery.
  auto span = std::chrono::duration<double>(o.minutes * 60 - 150);
  std::vector<std::pair<clock_type::duration, Fault>> plan;
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto at = 60s + std::chrono::duration_cast<clock_type::duration>(span * (static_cast<double>(i) / order.size()));
    plan.emplace_back(at, order[i]);
  }
  return plan;
}

std::string Percentile(std::vector<double> v, double p) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char text[32];
  // Nearest rank: the p99 of a few values is their highest.
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  std::snprintf(text, sizeof text, "%.1f s", v[std::clamp<std::size_t>(rank, 1, v.size()) - 1]);
  return text;
}

// A UDP target that answers each datagram with itself, on a socket from the agent's host.
class UdpEcho {
 public:
  UdpEcho(int socket, unsigned short port) : socket_(socket) {
    auto address = chaos::Address("127.0.0.1", port);
    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    thread_ = std::thread([this] {
      char buffer[2048];
      while (true) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;
        ::sendto(socket_, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEcho() {
    ::shutdown(socket_, SHUT_RDWR);
    thread_.join();
    ::close(socket_);
  }
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;

 private:
  int socket_;
  std::thread thread_;
};

struct Sample {
  int descriptors = 0;
  int threads = 0;
  long rssKiB = 0;
};

// What the run counted; guarded by its mutex.
struct Tally {
  std::mutex m;
  std::map<Fault, int> injected;
  std::map<Fault, std::vector<double>> recovery;
  std::uint64_t corrupted = 0;
  std::uint64_t lostFromComplete = 0;
  std::uint64_t bytes = 0;
  int relaysComplete = 0, relaysReported = 0, relaysSilent = 0, relaysStuck = 0;
  int dialsOk = 0, dialsFailed = 0, udpOk = 0, udpFailed = 0, proxyOk = 0, proxyFailed = 0;
  std::map<std::string, int> proxyStatuses;
  Sample start, end, most;
};

class Run {
 public:
  Run(const Options& o, chaos::Network& net) : o_(o), net_(net), random_(o.seed) {}

  int Go();

 private:
  void Bridge(unsigned short port);
  void LongRelays(int worker);
  bool ShortDial(std::size_t instance, std::uint64_t relay);
  void UdpPair(std::size_t instance, std::uint64_t relay);
  void ProxyRequest();
  void Inject(Fault f);
  double TimeToServe(const std::vector<std::size_t>& instances);
  void WatchAgent();
  std::string NextId(const char* kind) { return std::string(kind) + "-" + std::to_string(++ids_); }

  const Options& o_;
  chaos::Network& net_;
  std::mt19937 random_;
  std::atomic<std::uint64_t> ids_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<devserver::AgentServer>> servers_;
  std::unique_ptr<devserver::HaproxyBalancer> balancer_;
  // The path from the agent's host to the balancer, and from the balancer to each instance.
  std::vector<std::unique_ptr<chaos::Forwarder>> path_;
  std::vector<std::vector<std::unique_ptr<chaos::Forwarder>>> instances_;
  std::unique_ptr<chaos::StreamTarget> target_;
  std::unique_ptr<testsupport::Process> agent_;
  Tally tally_;
};

// The agent's host reaches the balancer's port on its own loopback, as the configuration names
// it; the bridge carries it over the link with the delay.
void Run::Bridge(unsigned short port) {
  int agentSide = chaos::Listen(net_.AgentSocket(SOCK_STREAM), "127.0.0.1", port);
  path_.push_back(std::make_unique<chaos::Forwarder>(
      agentSide, chaos::Address(chaos::Network::kServerAddress, port), [this] { return net_.AgentSocket(SOCK_STREAM); },
      chaos::Delay{std::chrono::milliseconds(o_.delayMs), std::chrono::milliseconds(o_.jitterMs)}, o_.seed + port));
  int serverSide = chaos::Listen(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), chaos::Network::kServerAddress, port);
  path_.push_back(std::make_unique<chaos::Forwarder>(
      serverSide, chaos::Address("127.0.0.1", port), [] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); },
      chaos::Delay{}, o_.seed));
}

void Run::LongRelays(int worker) {
  std::mt19937 random(o_.seed * 1000 + static_cast<unsigned>(worker));
  const std::uint64_t rate = o_.rateKiB * 1024;
  while (!stop_) {
    std::size_t instance = static_cast<std::size_t>(worker) % servers_.size();
    // One relay in eight resets mid-stream at its target, one in eight stalls, one in four ends
    // from the target's side; the rest end from the server's.
    int pick = std::uniform_int_distribution<int>(0, 7)(random);
    TargetPlay play = pick == 0 ? TargetPlay::Reset : pick == 1 ? TargetPlay::StopReading
                    : pick <= 3 ? TargetPlay::Finish : TargetPlay::Stream;
    std::uint64_t key = chaos::KeyOf(++ids_, play);
    std::string id = "long-" + std::to_string(key & 0xffffffffffffff);
    auto reply = servers_[instance]->Dial(kService, id, "tcp", "127.0.0.1:" + std::to_string(kTargetPort), 20s);
    if (!reply || !reply->Status.empty()) {
      std::this_thread::sleep_for(1s);
      continue;
    }
    auto data = servers_[instance]->Data(id, 20s);
    if (!data) continue;
    if (play == TargetPlay::Reset) Inject(Fault::TargetReset);
    if (play == TargetPlay::StopReading) Inject(Fault::TargetStall);
    std::vector<std::uint8_t> header(8);
    std::memcpy(header.data(), &key, 8);
    data->Send(header);
    auto lasts = clock_type::now() + std::chrono::seconds(std::uniform_int_distribution<int>(20, 60)(random));
    std::atomic<std::uint64_t> sent{0};
    std::atomic<bool> sending{true};
    std::thread sender([&] {
      std::vector<std::uint8_t> chunk(32 * 1024);
      auto start = clock_type::now();
      while (sending && !stop_ && clock_type::now() < lasts) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(sent * 1000000 / rate));
        chaos::StreamBytes(chaos::ToTarget(key), sent, chunk);
        if (!data->Send(chunk)) return;
        sent += chunk.size();
      }
    });
    std::uint64_t received = 0, corrupted = 0;
    while (true) {
      auto message = data->Receive(1s);
      if (message) {
        corrupted += chaos::CountCorrupted(chaos::ToServer(key), received, *message);
        received += message->size();
        continue;
      }
      if (data->WaitClosed(0ms)) break;
      if (clock_type::now() > lasts + 30s || stop_) {
        // Nothing ended it: end it from the server's side.
        sending = false;
        break;
      }
      if (clock_type::now() > lasts) sending = false;
      if (clock_type::now() > lasts && play != TargetPlay::Finish) break;
    }
    sending = false;
    sender.join();
    bool closedByAgent = data->WaitClosed(0ms);
    bool cleanEnd = closedByAgent && data->End() == boost::beast::websocket::error::closed;
    // The server's own end counts as complete only when the agent answered its close: then the
    // agent had taken every byte sent before it.
    bool closeAcknowledged = false;
    if (!closedByAgent) {
      data->Close(1000);
      closeAcknowledged = data->WaitClosed(10s) && data->End() == boost::beast::websocket::error::closed;
    }
    auto side = target_->Wait(key, play == TargetPlay::StopReading ? 1s : 20s);
    if (play == TargetPlay::StopReading && !side.ended) {
      target_->ResetAll();
      side = target_->Wait(key, 10s);
    }
    std::lock_guard lock(tally_.m);
    tally_.corrupted += corrupted + side.corrupted;
    tally_.bytes += received + side.received;
    if (!side.ended) {
      ++tally_.relaysStuck;
      continue;
    }
    // A relay that one end finished cleanly must have delivered everything to the other.
    std::uint64_t lost = 0;
    if (closeAcknowledged && side.endedCleanly && side.received < sent) lost = sent - side.received;
    if (play == TargetPlay::Finish && cleanEnd && received < side.sent) lost += side.sent - received;
    tally_.lostFromComplete += lost;
    bool failed = play == TargetPlay::Reset || play == TargetPlay::StopReading || (closedByAgent && !cleanEnd) ||
                  (!side.endedCleanly);
    if (lost > 0) ++tally_.relaysSilent;
    else if (failed) ++tally_.relaysReported;
    else ++tally_.relaysComplete;
  }
}

// A dial that carries a little data there and back; true when it came back whole.
bool Run::ShortDial(std::size_t instance, std::uint64_t relay) {
  std::uint64_t key = chaos::KeyOf(relay, TargetPlay::Stream);
  std::string id = "short-" + std::to_string(relay);
  auto reply = servers_[instance]->Dial(kService, id, "tcp", "127.0.0.1:" + std::to_string(kTargetPort), 5s);
  if (!reply || !reply->Status.empty()) return false;
  auto data = servers_[instance]->Data(id, 5s);
  if (!data) return false;
  std::vector<std::uint8_t> message(8 + 1024);
  std::memcpy(message.data(), &key, 8);
  chaos::StreamBytes(chaos::ToTarget(key), 0, {message.data() + 8, 1024});
  bool ok = data->Send(message);
  std::uint64_t received = 0, corrupted = 0;
  while (ok && received < 1024) {
    auto got = data->Receive(5s);
    if (!got) break;
    corrupted += chaos::CountCorrupted(chaos::ToServer(key), received, *got);
    received += got->size();
  }
  data->Close(1000);
  auto side = target_->Wait(key, 5s);
  std::lock_guard lock(tally_.m);
  tally_.corrupted += corrupted + side.corrupted;
  return ok && received >= 1024;
}

void Run::UdpPair(std::size_t instance, std::uint64_t relay) {
  namespace proto = extender_protocol;
  std::string id = "udp-" + std::to_string(relay);
  std::string target = "127.0.0.1:" + std::to_string(kUdpPort);
  auto reply = servers_[instance]->Dial(kService, id, "udp", target, 5s);
  bool ok = false;
  if (reply && reply->Status.empty()) {
    if (auto data = servers_[instance]->Data(id, 5s)) {
      std::vector<std::uint8_t> payload(512);
      chaos::StreamBytes(relay, 0, payload);
      auto record = secsh::Marshal(proto::UDPDatagram{proto::UDPDatagramVersion, target, payload}).value;
      if (data->Send(record)) {
        auto back = data->Receive(5s);
        proto::UDPDatagram answer;
        ok = back && !secsh::Unmarshal(*back, answer) && answer.Payload == payload;
      }
      data->Close(1000);
    }
  }
  std::lock_guard lock(tally_.m);
  ++(ok ? tally_.udpOk : tally_.udpFailed);
}

void Run::ProxyRequest() {
  auto result = testsupport::RunProcess(
      net_.InAgentHost({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "--cacert",
                        "/opt/morvane/tmp/chaos-ca.pem", "-X", "POST", "-H", "Content-Type: application/json", "-d",
                        R"({"host":"chaos-host"})",
                        "https://localhost:" + std::to_string(kProxyPort) + "/host-store/api/v1/hosts/deploy"}),
      testsupport::EnvironmentWithout({}), 15s);
  std::lock_guard lock(tally_.m);
  // The listener served the host when an answer came, whatever the server behind it said: the
  // balancer in front of the development servers does not route the deployment paths.
  bool answered = result.status == 0 && result.out.size() == 3 && result.out != "000";
  ++(answered ? tally_.proxyOk : tally_.proxyFailed);
  if (answered) ++tally_.proxyStatuses[result.out];
}

// Seconds from now until a short dial through each of `instances` came back whole.
double Run::TimeToServe(const std::vector<std::size_t>& instances) {
  auto start = clock_type::now();
  for (std::size_t instance : instances) {
    while (!stop_ && !ShortDial(instance, ++ids_)) std::this_thread::sleep_for(250ms);
  }
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

void Run::Inject(Fault f) {
  {
    std::lock_guard lock(tally_.m);
    ++tally_.injected[f];
  }
  std::vector<std::size_t> all(servers_.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  auto recovered = [&](double seconds) {
    std::lock_guard lock(tally_.m);
    tally_.recovery[f].push_back(seconds);
  };
  switch (f) {
    case Fault::ServerRestart:
      for (auto& fw : path_) fw->Kill(10s);
      for (auto& s : servers_) s->DropControlConnections(1012);
      std::this_thread::sleep_for(10s);
      recovered(TimeToServe(all));
      break;
    case Fault::InstanceStop: {
      for (auto& fw : instances_[1]) fw->Kill(60s);
      servers_[1]->DropControlConnections(1001);
      // The other instance serves throughout.
      auto until = clock_type::now() + 60s;
      int held = 0, failed = 0;
      while (clock_type::now() < until && !stop_) {
        ++(ShortDial(0, ++ids_) ? held : failed);
        std::this_thread::sleep_for(1s);
      }
      std::printf("  instance stop: the other instance served %d of %d dials meanwhile\n", held, held + failed);
      recovered(TimeToServe({1}));
      break;
    }
    case Fault::LinkDown5:
    case Fault::LinkDown60:
      net_.SetLinkUp(false);
      std::this_thread::sleep_for(f == Fault::LinkDown5 ? 5s : 60s);
      net_.SetLinkUp(true);
      recovered(TimeToServe(all));
      break;
    case Fault::TargetReset:
    case Fault::TargetStall:
      break;  // played by the long relays' targets
    case Fault::DiskFullUpgrade: {
      const char* incoming = "/opt/morvane/extender/upgrades/incoming";
      std::filesystem::create_directories(incoming);
      if (::mount("chaos-full", incoming, "tmpfs", 0, "size=256k") != 0) break;
      std::string package = "/tmp/chaos-upgrade-" + std::to_string(::getpid()) + ".rpm";
      {
        std::vector<std::uint8_t> bytes(2 * 1024 * 1024);
        chaos::StreamBytes(ids_, 0, bytes);
        std::ofstream(package, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
      auto refusal = servers_[0]->PushUpgrade(kService, package);
      std::printf("  disk full upgrade: %s\n", !refusal ? "no answer" : refusal->empty() ? "all parts sent" : refusal->c_str());
      std::this_thread::sleep_for(5s);
      ::umount2(incoming, MNT_DETACH);
      std::filesystem::remove(package);
      recovered(TimeToServe(all));
      break;
    }
  }
}

void Run::WatchAgent() {
  std::string pid = std::to_string(agent_->Pid());
  while (!stop_) {
    Sample s{benchsupport::OpenDescriptors(pid), benchsupport::Threads(pid), benchsupport::ResidentKiB(pid)};
    {
      std::lock_guard lock(tally_.m);
      tally_.most.descriptors = std::max(tally_.most.descriptors, s.descriptors);
      tally_.most.threads = std::max(tally_.most.threads, s.threads);
      tally_.most.rssKiB = std::max(tally_.most.rssKiB, s.rssKiB);
    }
    std::this_thread::sleep_for(2s);
  }
}

int Run::Go() {
  for (int i = 1; i <= 2; ++i) {
    servers_.push_back(std::make_unique<devserver::AgentServer>());
    servers_.back()->SetAppID("app-" + std::to_string(i));
  }
  // Each instance sits behind forwarders of its own, which can stop it.
  std::vector<devserver::BalancedServer> balanced;
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    instances_.emplace_back();
    unsigned short ports[2];
    for (int k = 0; k < 2; ++k) {
      unsigned short real = k == 0 ? servers_[i]->HttpsPort() : servers_[i]->WsPort();
      ports[k] = testsupport::FreeLoopbackPort();
      int listener = chaos::Listen(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "127.0.0.1", ports[k]);
      instances_.back().push_back(std::make_unique<chaos::Forwarder>(
          listener, chaos::Address("127.0.0.1", real), [] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); },
          chaos::Delay{}, o_.seed));
    }
    balanced.push_back({"node-" + std::to_string(i + 1), ports[0], ports[1]});
  }
  std::string error;
  balancer_ = devserver::HaproxyBalancer::Start(balanced, "SRV", error);
  if (!balancer_) {
    std::printf("FAILED: haproxy: %s\n", error.c_str());
    return 2;
  }
  Bridge(balancer_->Port());

  target_ = std::make_unique<chaos::StreamTarget>(
      chaos::Listen(net_.AgentSocket(SOCK_STREAM), "127.0.0.1", kTargetPort), o_.rateKiB * 1024);
  UdpEcho udpEcho(net_.AgentSocket(SOCK_DGRAM), kUdpPort);

  // HA instances are looked for every 30 s instead of every 5 minutes, so an instance that comes
  // back is found within the run.
  std::string extra = "enable_ha_mode = true\nknown_lb_cookies = \"SRV\"\nmax_instances = 2\nlb_cookie_refresh_interval = 30\n"
                      "morvane_deployment_proxy_enabled = true\nhost_deployment_listen_address = \"127.0.0.1:" +
                      std::to_string(kProxyPort) + "\"\n";
  // As the package lays them out.
  for (const char* dir : {"/opt/morvane/etc", "/opt/morvane/tmp", "/opt/morvane/extender/upgrades/incoming"}) {
    std::filesystem::create_directories(dir);
  }
  std::ofstream("/opt/morvane/etc/extender-config.toml")
      << balancer_->ConfigThrough(*servers_[0], servers_[0]->AgentConfig({kService}, "chaos-agent", extra));
  std::ofstream("/opt/morvane/tmp/chaos-ca.pem") << servers_[0]->CaPem();
  // The agent's output goes to a file, read at the end and kept for a look after the run.
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" >>" + o_.log + " 2>&1", "sh"};
  for (auto& arg : net_.InAgentHost(devserver::AgentCommand({"-run"}))) argv.push_back(arg);
  std::ofstream(o_.log, std::ios::trunc).flush();
  agent_ = testsupport::Process::Start(argv, devserver::AgentEnvironment());
  for (auto& s : servers_) {
    if (!s->WaitRegistrations(1, 120s)) {
      std::printf("FAILED: the agent did not register at every instance; its log is %s\n", o_.log.c_str());
      return 2;
    }
  }
  std::string pid = std::to_string(agent_->Pid());
  net_.SetLoss(o_.loss);
  auto plan = Schedule(o_);
  std::printf("chaos: %.0f min, loss %.1f %% each way, delay %d ms +- %d ms, %d long relays at %llu KiB/s each way, seed %u\n",
              o_.minutes, o_.loss * 100, o_.delayMs, o_.jitterMs, o_.relays,
              static_cast<unsigned long long>(o_.rateKiB), o_.seed);
  std::printf("schedule:\n");
  for (const auto& [at, f] : plan) {
    if (f == Fault::TargetReset || f == Fault::TargetStall) continue;
    std::printf("  %6.0f s  %s\n", std::chrono::duration<double>(at).count(), Name(f));
  }
  std::printf("  (targets reset or stall in one long relay in eight each, as they come; faults run one after\n"
              "   the other, so a run lasts as long as its schedule takes when that is longer)\n");
  std::fflush(stdout);

  auto begin = clock_type::now();
  std::vector<std::thread> load;
  for (int w = 0; w < o_.relays; ++w) load.emplace_back([this, w] { LongRelays(w); });
  load.emplace_back([this] {
    for (std::uint64_t n = 0; !stop_; ++n) {
      bool ok = ShortDial(n % servers_.size(), ++ids_);
      {
        std::lock_guard lock(tally_.m);
        ++(ok ? tally_.dialsOk : tally_.dialsFailed);
      }
      UdpPair(n % servers_.size(), ++ids_);
      std::this_thread::sleep_for(200ms);
    }
  });
  load.emplace_back([this] {
    while (!stop_) {
      auto next = clock_type::now() + 1s;
      ProxyRequest();
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(50s);
  tally_.start = {benchsupport::OpenDescriptors(pid), benchsupport::Threads(pid), benchsupport::ResidentKiB(pid)};
  load.emplace_back([this] { WatchAgent(); });

  for (const auto& [at, f] : plan) {
    std::this_thread::sleep_until(begin + at);
    if (f == Fault::TargetReset || f == Fault::TargetStall) continue;
    std::printf("  %6.0f s  injecting: %s\n", std::chrono::duration<double>(clock_type::now() - begin).count(), Name(f));
    std::fflush(stdout);
    Inject(f);
  }
  std::this_thread::sleep_until(begin + std::chrono::duration_cast<clock_type::duration>(
                                            std::chrono::duration<double>(o_.minutes * 60)));
  stop_ = true;
  target_->ResetAll();
  for (auto& t : load) t.join();
  std::this_thread::sleep_for(10s);
  tally_.end = {benchsupport::OpenDescriptors(pid), benchsupport::Threads(pid), benchsupport::ResidentKiB(pid)};

  std::ifstream logFile(o_.log);
  std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
  bool secret = log.find(devserver::kClientSecret) != std::string::npos || log.find("PRIVATE KEY") != std::string::npos;
  std::printf("\n%-40s %8s %12s %12s\n", "fault", "injected", "serve p50", "serve p99");
  for (Fault f : kFaults) {
    bool played = f == Fault::TargetReset || f == Fault::TargetStall;
    std::printf("%-40s %8d %12s %12s\n", Name(f), tally_.injected[f], played ? "n/a" : Percentile(tally_.recovery[f], 0.5).c_str(),
                played ? "n/a" : Percentile(tally_.recovery[f], 0.99).c_str());
  }
  std::printf("\nlong relays: %d complete, %d ended with an error reported, %d ended silently short, %d stuck\n",
              tally_.relaysComplete, tally_.relaysReported, tally_.relaysSilent, tally_.relaysStuck);
  std::printf("bytes checked: %.1f MiB; corrupted: %llu (must be 0); lost from relays reported complete: %llu (must be 0)\n",
              tally_.bytes / 1048576.0, static_cast<unsigned long long>(tally_.corrupted),
              static_cast<unsigned long long>(tally_.lostFromComplete));
  std::string statuses;
  for (const auto& [code, n] : tally_.proxyStatuses) statuses += " " + code + ":" + std::to_string(n);
  std::printf("short dials: %d ok, %d failed; UDP pairs: %d ok, %d failed; proxy requests: %d answered (%s), %d not\n",
              tally_.dialsOk, tally_.dialsFailed, tally_.udpOk, tally_.udpFailed, tally_.proxyOk,
              statuses.empty() ? "none" : statuses.substr(1).c_str(), tally_.proxyFailed);
  std::printf("registrations: %zu at node-1, %zu at node-2\n", servers_[0]->Registrations().size(),
              servers_[1]->Registrations().size());
  std::printf("agent            descriptors  threads  RSS MiB\n");
  for (const auto& [name, s] : {std::pair{"start", tally_.start}, {"end", tally_.end}, {"highest", tally_.most}}) {
    std::printf("  %-14s %11d %8d %8.1f\n", name, s.descriptors, s.threads, s.rssKiB / 1024.0);
  }
  std::printf("log lines that should not be there (a secret): %s\n", secret ? "FOUND" : "none");
  std::printf("agent still running: %s\n", benchsupport::ResidentKiB(pid) > 0 ? "yes" : "NO");
  bool sound = tally_.corrupted == 0 && tally_.lostFromComplete == 0 && !secret;
  return sound ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options = Parse(argc, argv);
  if (!testsupport::IsPrivateOpt()) {
    std::fprintf(stderr, "%s\n", testsupport::kNotPrivateOpt);
    return 2;
  }
  benchsupport::RaiseDescriptorLimit(65536);
  try {
    chaos::Network net;
    // Before any thread starts: threads started later stay on the servers' side.
    net.EnterServerSide();
    int status = 0;
    {
      Run run(options, net);
      status = run.Go();
    }
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "FAILED: %s\n", e.what());
    return 2;
  }
}
