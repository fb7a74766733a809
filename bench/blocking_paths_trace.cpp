// Runs the built agent under strace, every thread of it traced from its first instruction, through
// the paths that do blocking work:
//   - start-up without a certificate: the key pair and request made, the registration, and the
//     issued certificate and key written,
//   - start reports of several control connections, each over several disk mounts,
//   - a burst of relays opened and closed, and the heap trim that follows it,
// then names each traced thread from /proc. scripts/io_thread_syscalls.sh --traced DIR reads what
// it leaves in DIR: calls.<tid> (strace -ff output) and threads ("<tid> <name>" lines).
// Needs root, strace and a private /opt/morvane:
//   tests/support/with-private-opt build/bench/blocking_paths_trace DIR [--relays N]
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logged_child.hpp"
#include "process_figures.hpp"
#include "soak_target.hpp"
#include "support/agent/agent_server.hpp"
#include "support/agent/installed_agent.hpp"
#include "support/private_opt.hpp"

namespace {

using namespace std::chrono_literals;
using devserver::DataConnection;

constexpr const char* kService = "extender-service";
// Enough relays, fallen to none, for the trimmer to trim once they have stayed down a tick.
constexpr int kDefaultRelays = 300;
constexpr auto kWait = 120s;
constexpr std::size_t kReports = 4;

[[noreturn]] void Fail(const std::string& why) {
  std::printf("FAILED: %s\n", why.c_str());
  // The server's threads still run: no destructors under them.
  std::_Exit(2);
}

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The agent under strace, its output in `log`; both die with this process.
pid_t StartTracedAgent(const std::string& dir, const std::string& log) {
  std::vector<std::string> args{"/usr/bin/strace", "-f", "-ff", "-qq", "-o", dir + "/calls", "--"};
  for (auto& a : devserver::AgentCommand({"-run"})) args.push_back(a);
  std::vector<std::string> env = devserver::AgentEnvironment();
  // The trimmer says when it has trimmed only at this level.
  env.push_back("ZET_LOG_LEVEL=DEBUG");
  pid_t pid = benchsupport::StartLoggedChild(args, env, log);
  if (pid < 0) Fail("cannot open " + log);
  return pid;
}

// The agent is strace's one child.
pid_t AgentUnder(pid_t tracer) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    std::ifstream children("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children");
    pid_t child = 0;
    if (children >> child) return child;
    std::this_thread::sleep_for(10ms);
  }
  Fail("strace started no agent");
}

bool Logged(const std::string& log, const std::string& text) {
  std::ifstream in(log);
  std::stringstream all;
  all << in.rdbuf();
  return all.str().find(text) != std::string::npos;
}

bool WaitLogged(const std::string& log, const std::string& text, std::chrono::seconds timeout) {
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    if (Logged(log, text)) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

void RoundTrip(DataConnection& data, const std::string& text) {
  if (!data.Send(Bytes(text))) Fail("cannot send on a relay");
  std::string echoed;
  while (echoed.size() < text.size()) {
    auto got = data.Receive(kWait);
    if (!got) Fail("no echo on a relay");
    echoed.append(got->begin(), got->end());
  }
}

// Opens `relays` relays at once, each echoing once, then closes them all.
void Burst(devserver::AgentServer& server, const std::string& target, int relays) {
  std::vector<std::shared_ptr<DataConnection>> open(static_cast<std::size_t>(relays));
  std::atomic<int> next = 0;
  std::vector<std::thread> workers;
  for (int w = 0; w < 16; ++w) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < relays;) {
        std::string id = "burst-" + std::to_string(i);
        auto reply = server.Dial(kService, id, "tcp", target, kWait);
        if (!reply || !reply->Status.empty()) Fail("dial " + id + ": " + (reply ? reply->Status : "no reply"));
        auto data = server.Data(id, kWait);
        if (!data) Fail("dial " + id + ": no data connection");
        RoundTrip(*data, "hello " + id);
        open[static_cast<std::size_t>(i)] = data;
      }
    });
  }
  for (auto& w : workers) w.join();
  for (auto& data : open) data->Close(1000);
  open.clear();
  server.Forget();
}

// "<tid> <name>" for every thread of the agent.
void NameThreads(pid_t agent, const std::string& dir) {
  std::ofstream out(dir + "/threads");
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(agent) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out << task.path().filename().string() << " " << name << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--relays")) {
    std::fprintf(stderr, "usage: %s DIR [--relays N]   (N relays in the burst, %d by default)\n", argv[0],
                 kDefaultRelays);
    return 2;
  }
  std::string dir = argv[1];
  int relays = argc == 4 ? std::atoi(argv[3]) : kDefaultRelays;
  if (relays < 1) Fail("--relays takes a positive number");
  if (!testsupport::PrepareInstallTree()) Fail(testsupport::kNotPrivateOpt);
  std::filesystem::create_directories(dir);
  for (const auto& old : std::filesystem::directory_iterator(dir)) std::filesystem::remove(old.path());
  benchsupport::RaiseDescriptorLimit(4 * static_cast<rlim_t>(relays) + 256);

  devserver::AgentServer server;
  SoakTarget target;
  // Mounts of several kinds, each looked at by every report.
  std::string extra =
      "verify_disk_mounts = [\"/:1GB\", \"/tmp:1GB\", \"/dev:1GB\", \"/run:1GB\", \"/proc:1GB\", \"/opt:1GB\"]\n";
  std::ofstream("/opt/morvane/etc/extender-config.toml") << server.AgentConfig({kService}, "trace-agent", extra);
  std::string log = dir + "/agent.log";
  pid_t tracer = StartTracedAgent(dir, log);
  pid_t agent = AgentUnder(tracer);

  if (!server.WaitRegistrations(1, kWait)) Fail("the agent did not register; see " + log);
  if (server.Registrations()[0].request.CSR.empty()) Fail("the agent registered without a certificate request");
  std::printf("registered with a certificate request: key pair made, certificate written\n");
  // Each control connection starts with a report; the connection is dropped for the next one.
  for (std::size_t reports = 1; reports <= kReports; ++reports) {
    if (!server.WaitStatuses(reports, kWait)) Fail("no status report; see " + log);
    if (reports < kReports) server.DropControlConnections();
  }
  std::printf("status reports over 6 mounts: %zu\n", server.Statuses().size());

  Burst(server, target.Address(), relays);
  std::printf("burst of %d relays opened, echoed and closed\n", relays);
  if (!WaitLogged(log, "Gave freed heap memory back to the system", 60s)) Fail("no heap trim after the burst");
  std::printf("heap trimmed after the burst; status reports so far: %zu\n", server.Statuses().size());

  NameThreads(agent, dir);
  kill(agent, SIGKILL);
  waitpid(tracer, nullptr, 0);
  std::printf("traces in %s; summary: scripts/io_thread_syscalls.sh --traced %s\n", dir.c_str(), dir.c_str());
  return 0;
}
