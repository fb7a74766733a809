// Figures of the host deployment proxy: h2load with 16 clients on kept connections posting a
// small JSON body, against the same upstream server directly and through the proxy, in one run:
// requests per second and the 50th and 99th percentile of the time per request. Then the same
// through the proxy while a hostile client holds it: 250 streams of slow bodies that never end
// on 5 connections, and 250 answers to readers that keep their window shut and read nothing on
// 5 more; with the agent's resident memory and descriptors before and at their peak.
// Usage: deploy_proxy_figures [requests per run, default 20000]
//        deploy_proxy_figures --hostile <port> <seconds>: the hostile client alone
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "deployproxy/deploy_server.hpp"
#include "heaptrim/allocator_thresholds.hpp"
#include "process_figures.hpp"
#include "net/runtime.hpp"
#include "component/https/h2_peer.hpp"
#include "support/certs/https_test_server.hpp"
#include "support/certs/test_ca.hpp"
#include "support/free_port.hpp"
#include "support/process/run_process.hpp"

namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

const std::string kPath = "/role-store/api/v1/roles/resolve";

struct Figures {
  double rate = 0;
  double p50 = 0, p99 = 0;  // milliseconds
  double agentMicros = 0;   // the io threads' CPU per request
  std::string failure;
};

std::string Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
  return path;
}

bool Accepting(unsigned short port) {
  for (int i = 0; i < 200; ++i) {
    boost::asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// One h2load run; its per-request log gives the percentiles.
Figures Load(const std::string& dir, const std::string& name, std::vector<std::string> options, const std::string& url,
             const std::string& body, int requests) {
  std::string log = dir + "/" + name + ".log";
  std::vector<std::string> argv{"/usr/bin/h2load", "-c", "16", "-n", std::to_string(requests), "-d", body,
                                "--log-file=" + log};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(url);
  double cpuBefore = benchsupport::NamedThreadsCpuSeconds("morvane-io");
  auto run = testsupport::RunProcess(argv, testsupport::EnvironmentWithout({"https_proxy=", "HTTPS_PROXY="}), 600s);
  Figures figures;
  std::smatch m;
  if (!std::regex_search(run.out, m, std::regex(R"(finished in [^,]+, ([0-9.]+) req/s)")) ||
      run.out.find(std::to_string(requests) + " succeeded") == std::string::npos) {
    figures.failure = run.out + run.err;
    return figures;
  }
  figures.rate = std::stod(m[1].str());
  figures.agentMicros = (benchsupport::NamedThreadsCpuSeconds("morvane-io") - cpuBefore) * 1e6 / requests;
  std::vector<double> took;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    double start = 0, status = 0, micros = 0;
    if (fields >> start >> status >> micros) took.push_back(micros / 1000);
  }
  std::sort(took.begin(), took.end());
  if (!took.empty()) {
    figures.p50 = took[took.size() / 2];
    figures.p99 = took[std::min(took.size() - 1, took.size() * 99 / 100)];
  }
  return figures;
}

constexpr int kHostileConnections = 5;
constexpr int kStreamsEach = 50;
const std::string kCasPath = "/authorizer/api/v1/cas";

// Streams of bodies that come 4 KiB at a time, twice a second, within the window the proxy gives,
// and never end; and streams whose answers the client never takes.
int Hostile(unsigned short port, int seconds) {
  using namespace h2peer;
  std::vector<std::unique_ptr<Peer>> slow, stalled;
  std::vector<std::size_t> window(kHostileConnections, 65535);
  std::vector<std::vector<std::size_t>> streamWindow(kHostileConnections,
                                                     std::vector<std::size_t>(kStreamsEach, 65535));
  for (int c = 0; c < kHostileConnections; ++c) {
    slow.push_back(std::make_unique<Peer>(port));
    std::string opening = Preface();
    for (int i = 0; i < kStreamsEach; ++i) {
      opening += Frame(kHeaders, kEndHeaders, 2 * i + 1,
                       RequestBlock(kPath, "POST", Field("content-type", "application/json")));
    }
    slow.back()->Send(opening);
    stalled.push_back(std::make_unique<Peer>(port));
    // SETTINGS_INITIAL_WINDOW_SIZE 0: no answer can come.
    opening = Preface({{0x4, 0}});
    for (int i = 0; i < kStreamsEach; ++i) {
      opening += Frame(kHeaders, kEndHeaders | kEndStream, 2 * i + 1, RequestBlock(kCasPath));
    }
    stalled.back()->Send(opening);
  }
  const std::string piece(4096, ' ');
  std::size_t sent = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    for (int c = 0; c < kHostileConnections; ++c) {
      std::string data;
      for (int i = 0; i < kStreamsEach; ++i) {
        if (window[c] < piece.size() || streamWindow[c][i] < piece.size()) continue;
        data += Frame(kData, 0, 2 * i + 1, piece);
        window[c] -= piece.size();
        streamWindow[c][i] -= piece.size();
        sent += piece.size();
      }
      slow[c]->Send(data);
      auto frames = slow[c]->Read(500ms / kHostileConnections);
      window[c] += WindowGiven(frames, 0);
      for (int i = 0; i < kStreamsEach; ++i) streamWindow[c][i] += WindowGiven(frames, 2 * i + 1);
    }
  }
  std::printf("the slow bodies got %.1f MiB in within the window the proxy gave", sent / 1048576.0);
  return 0;
}

struct Peak {
  long rssKiB = 0;
  int descriptors = 0;
};

void Print(const char* what, const Figures& f) {
  if (!f.failure.empty()) {
    std::printf("%-34s FAILED\n%s\n", what, f.failure.c_str());
    return;
  }
  std::printf("%-34s %10.0f req/s   p50 %6.3f ms   p99 %6.3f ms", what, f.rate, f.p50, f.p99);
  // The upstream runs on a thread of its own, so the io threads' time is the proxy's alone.
  if (f.agentMicros > 0.5) std::printf("   proxy CPU %4.0f us/req", f.agentMicros);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--hostile") {
    return Hostile(static_cast<unsigned short>(std::atoi(argv[2])), std::atoi(argv[3]));
  }
  int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  char pattern[] = "/tmp/deploy-proxy-figures.XXXXXX";
  std::string dir = mkdtemp(pattern);

  testca::TestCA ca;
  testca::CertSpec spec;
  spec.subject = "/CN=127.0.0.1";
  spec.ipAddresses = {"127.0.0.1"};
  spec.key = testca::NewEcKey();
  auto upstreamCert = ca.Issue(spec);
  auto proxyCert = ca.Issue(spec);
  testca::HttpsTestServer upstream(upstreamCert.PEM(), upstreamCert.KeyPEM());
  upstream.Serve(kPath, {200, {{"Content-Type", "application/json"}}, R"({"roles":["deploy","ssh"],"ttl":3600})"});
  upstream.Serve(kCasPath, {200, {{"Content-Type", "application/json"}}, std::string(16384, ' ')});

  unsigned short port = testsupport::FreeLoopbackPort();
  deployproxy::DeployServerParams params{"127.0.0.1:" + std::to_string(port),
                                         Write(dir + "/proxy.crt", proxyCert.PEM()),
                                         Write(dir + "/proxy.key", proxyCert.KeyPEM()),
                                         upstream.URL(),
                                         ca.PEM(),
                                         "bench-id",
                                         "bench-secret"};
  heaptrim::SetAllocatorThresholds();  // as the agent does at start
  net::StartIoThreads();
  auto stopped = boost::asio::co_spawn(net::Io(), deployproxy::ServeDeployRequests(params), boost::asio::use_future);
  if (!Accepting(port)) {
    std::fprintf(stderr, "the proxy did not start: %s\n", stopped.get().Message().c_str());
    return 1;
  }
  std::string body = Write(dir + "/body.json", R"({"host":"bench-host","labels":["linux","x86_64"]})");
  std::string proxy = "https://127.0.0.1:" + std::to_string(port) + kPath;

  std::printf("deploy proxy, %d requests per run, 16 clients on kept connections, %u cores\n", requests,
              std::thread::hardware_concurrency());
  Print("upstream directly (HTTP/1.1)", Load(dir, "direct", {"--h1"}, upstream.URL(kPath), body, requests));
  Print("through the proxy (HTTP/1.1)", Load(dir, "proxy-h1", {"--h1"}, proxy, body, requests));
  Print("through the proxy (HTTP/2)", Load(dir, "proxy-h2", {}, proxy, body, requests));

  // The agent is this process; the hostile client and h2load run apart.
  Peak before{benchsupport::ResidentKiB(), benchsupport::OpenDescriptors("self")};
  std::atomic<bool> sampling{true};
  Peak peak = before;
  std::thread sampler([&] {
    while (sampling) {
      peak.rssKiB = std::max(peak.rssKiB, benchsupport::ResidentKiB());
      peak.descriptors = std::max(peak.descriptors, benchsupport::OpenDescriptors("self"));
      std::this_thread::sleep_for(100ms);
    }
  });
  constexpr int kHostileSeconds = 25;
  testsupport::ProcessResult hostileRun;
  std::thread hostile([&] {
    hostileRun = testsupport::RunProcess({"/proc/self/exe", "--hostile", std::to_string(port), std::to_string(kHostileSeconds)},
                            testsupport::EnvironmentWithout({}), std::chrono::seconds(kHostileSeconds + 30));
  });
  // Once the hostile streams are all open and their bodies have filled what the budget allows.
  std::this_thread::sleep_for(8s);
  std::printf("while %d slow-body streams on %d connections and %d stalled answers on %d more hold the proxy:\n",
              kHostileConnections * kStreamsEach, kHostileConnections, kHostileConnections * kStreamsEach,
              kHostileConnections);
  Print("through the proxy (HTTP/2)", Load(dir, "attacked-h2", {}, proxy, body, requests / 4));
  Print("through the proxy (HTTP/1.1)", Load(dir, "attacked-h1", {"--h1"}, proxy, body, requests / 4));
  hostile.join();
  sampling = false;
  sampler.join();
  std::printf("agent resident memory %6.1f MiB before, %6.1f MiB at the peak (budget for held requests 32 MiB)\n",
              before.rssKiB / 1024.0, peak.rssKiB / 1024.0);
  std::printf("agent descriptors     %6d before, %6d at the peak\n", before.descriptors, peak.descriptors);
  std::printf("%s in %d s\n", hostileRun.out.c_str(), kHostileSeconds);
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
  // The proxy's tasks still run on the io threads.
  std::_Exit(0);
}
