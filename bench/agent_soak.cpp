// A soak of the built agent: it runs as a child process against the development server and a
// TCP target in this process, through rounds of
//   - a burst of relays opened, each carrying a little data,
//   - the server dropping the control connection, and the agent restoring it,
//   - dials one after the other, some of whose data connection or target dies mid-transfer,
//   - the burst's relays carrying data again and closed, from either end,
// each followed by a rest, after which the agent's descriptors, threads and resident memory are
// read from /proc. It exits 1 when those figures show a leak (see leak_rule.hpp), never because
// of how long anything took.
// Needs root and a private /opt/morvane: tests/support/with-private-opt build/bench/agent_soak
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "leak_rule.hpp"
#include "logged_child.hpp"
#include "process_figures.hpp"
#include "soak_target.hpp"
#include "support/agent/agent_server.hpp"
#include "support/agent/installed_agent.hpp"
#include "support/private_opt.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using devserver::DataConnection;

constexpr const char* kService = "extender-service";
// Relays opened, dialled or closed at once, as a busy server would.
constexpr int kInFlight = 16;
// One dial in this many has its data connection die mid-transfer, and the next one its target.
constexpr int kDeathEvery = 50;
// What a relay that dies mid-transfer is sending.
constexpr std::size_t kTransfer = 256 * 1024;
// Descriptors of each process besides its relays'.
constexpr rlim_t kSpareDescriptors = 256;

struct Options {
  int rounds = 5;
  bool roundsGiven = false;
  int relays = 10000;
  bool relaysGiven = false;
  int dials = 4000;
  double minutes = 0;
  int restSeconds = 60;
  std::vector<std::string> env;
  std::string log = "/dev/null";
};

[[noreturn]] void Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--rounds N] [--minutes M] [--relays N] [--dials N] [--rest SECONDS]\n"
               "          [--env NAME=VALUE]... [--log PATH]\n"
               "  --rounds N       rounds to run (5 by default; with --minutes, at most N)\n"
               "  --minutes M      start rounds until M minutes have passed\n"
               "  --relays N       relays opened at once in each round's burst (10000, or fewer when the\n"
               "                   descriptor limit cannot be raised that far)\n"
               "  --dials N        dials after the burst in each round (4000)\n"
               "  --rest SECONDS   rest after each round before the agent's figures are read (60)\n"
               "  --env NAME=VALUE added to the agent's environment (allocator settings, for example)\n"
               "  --log PATH       where the agent's output goes (/dev/null)\n",
               program);
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (i + 1 >= argc) Usage(argv[0]);
    std::string value = argv[++i];
    try {
      if (name == "--rounds") {
        o.rounds = std::stoi(value);
        o.roundsGiven = true;
      } else if (name == "--minutes") {
        o.minutes = std::stod(value);
      } else if (name == "--relays") {
        o.relays = std::stoi(value);
        o.relaysGiven = true;
      } else if (name == "--dials") {
        o.dials = std::stoi(value);
      } else if (name == "--rest") {
        o.restSeconds = std::stoi(value);
      } else if (name == "--env" && value.find('=') != std::string::npos) {
        o.env.push_back(value);
      } else if (name == "--log") {
        o.log = value;
      } else {
        Usage(argv[0]);
      }
    } catch (const std::exception&) {
      Usage(argv[0]);
    }
  }
  if (o.rounds < 1 || o.relays < 1 || o.dials < 0 || o.minutes < 0 || o.restSeconds < 0) Usage(argv[0]);
  return o;
}

// The agent as a child process, its output in `log`; it dies with this process.
pid_t StartAgent(const std::vector<std::string>& env, const std::string& log) {
  pid_t pid = benchsupport::StartLoggedChild(devserver::AgentCommand({"-run"}), env, log);
  if (pid < 0) {
    std::fprintf(stderr, "FAILED: cannot open %s\n", log.c_str());
    std::exit(2);
  }
  return pid;
}

// Runs f(0) .. f(count - 1) on kInFlight threads.
void InParallel(int count, const std::function<void(int)>& f) {
  std::atomic<int> next = 0;
  std::vector<std::thread> workers;
  for (int w = 0; w < kInFlight; ++w) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < count;) f(i);
    });
  }
  for (auto& w : workers) w.join();
}

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

double MiB(long kib) { return static_cast<double>(kib) / 1024; }

class Soak {
 public:
  Soak(devserver::AgentServer& server, const SoakTarget& target) : server_(server), target_(target.Address()) {}

  // One round; false, after saying why, when the agent no longer serves at all.
  bool Round(int round, int relays, int dials) {
    failures_ = 0;
    auto start = clock_type::now();
    std::string prefix = std::to_string(round) + "-";
    std::vector<std::shared_ptr<DataConnection>> burst(relays);
    InParallel(relays, [&](int i) { burst[i] = Open("burst-" + prefix + std::to_string(i)); });

    auto registrations = server_.Registrations().size();
    auto dropped = clock_type::now();
    server_.DropControlConnections();
    if (!server_.WaitRegistrations(registrations + 1, 120s)) {
      std::printf("FAILED: the agent did not restore its control connection within 120 s\n");
      return false;
    }
    double restored = std::chrono::duration<double>(clock_type::now() - dropped).count();

    InParallel(dials, [&](int i) { Dial("dial-" + prefix + std::to_string(i), i); });
    InParallel(relays, [&](int i) {
      if (!burst[i]) return;
      RoundTrip(*burst[i], "again " + std::to_string(i));
      CloseFromEitherEnd(*burst[i], i % 4 == 0);
    });
    burst.clear();
    server_.Forget();
    std::printf("round %3d: %d relays, %d dials, control restored after %.1f s, %d failed, %.0f s\n", round, relays,
                dials, restored, failures_.load(),
                std::chrono::duration<double>(clock_type::now() - start).count());
    return true;
  }

 private:
  void Fail(const std::string& what) {
    if (++failures_ <= 3) std::fprintf(stderr, "%s\n", what.c_str());
  }

  // A relay to the target that has echoed a first message; none after a failure.
  std::shared_ptr<DataConnection> Open(const std::string& id) {
    auto reply = server_.Dial(kService, id, "tcp", target_);
    if (!reply || !reply->Status.empty()) {
      Fail("dial " + id + ": " + (reply ? reply->Status : "no reply"));
      return nullptr;
    }
    auto data = server_.Data(id);
    if (!data) {
      Fail("dial " + id + ": no data connection");
      return nullptr;
    }
    if (!RoundTrip(*data, "hello " + id)) return nullptr;
    return data;
  }

  bool RoundTrip(DataConnection& data, const std::string& text) {
    if (!data.Send(Bytes(text))) {
      Fail("relay " + data.UpgradeRequest().path + ": cannot send");
      return false;
    }
    std::string echoed;
    while (echoed.size() < text.size()) {
      auto got = data.Receive();
      if (!got) break;
      echoed.append(got->begin(), got->end());
    }
    if (echoed != text) Fail("relay " + data.UpgradeRequest().path + ": echo \"" + echoed + "\" for \"" + text + "\"");
    return echoed == text;
  }

  // The server closes, or the target does and the agent must close the data connection.
  void CloseFromEitherEnd(DataConnection& data, bool byTarget) {
    if (!byTarget) {
      data.Close(1000);
      return;
    }
    data.Send(Bytes(std::string(1, SoakTarget::kCloseMark)));
    if (!data.WaitClosed()) Fail("relay " + data.UpgradeRequest().path + ": not closed after its target closed");
  }

  void Dial(const std::string& id, int i) {
    auto data = Open(id);
    if (!data) return;
    if (i % kDeathEvery == 0) {
      // The server's end dies while the target's echo is still coming back.
      data->Send(std::vector<std::uint8_t>(kTransfer, 'x'));
      data->Drop();
    } else if (i % kDeathEvery == 1) {
      std::vector<std::uint8_t> transfer(kTransfer, 'x');
      transfer[0] = SoakTarget::kResetMark;
      data->Send(transfer);
      if (!data->WaitClosed()) Fail("relay " + id + ": not closed after its target died");
    } else {
      CloseFromEitherEnd(*data, i % 3 == 0);
    }
  }

  devserver::AgentServer& server_;
  std::string target_;
  std::atomic<int> failures_ = 0;
};

benchsupport::AtRest Figures(const std::string& pid) {
  return {benchsupport::OpenDescriptors(pid), benchsupport::Threads(pid), benchsupport::ResidentKiB(pid)};
}

std::string Describe(const benchsupport::AtRest& f) {
  char text[128];
  std::snprintf(text, sizeof text, "%d descriptors, %d threads, RSS %.1f MiB", f.descriptors, f.threads,
                MiB(f.residentKiB));
  return text;
}

bool Running(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == 0) return true;
  std::printf("FAILED: the agent ended (wait status %d); its output is in the --log file\n", status);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options = ParseOptions(argc, argv);
  if (!testsupport::PrepareInstallTree()) {
    std::printf("FAILED: %s (the agent writes its certificate under /opt/morvane)\n", testsupport::kNotPrivateOpt);
    return 2;
  }
  // Two descriptors for each relay in the agent, and two here (data connection and target).
  rlim_t limit = benchsupport::RaiseDescriptorLimit(2 * static_cast<rlim_t>(options.relays) + kSpareDescriptors);
  int most = static_cast<int>((limit - kSpareDescriptors) / 2);
  if (!options.relaysGiven) options.relays = std::min(options.relays, most);
  if (options.relays > most) {
    std::printf("FAILED: the descriptor limit %llu allows %d relays at most\n", static_cast<unsigned long long>(limit),
                most);
    return 2;
  }
  devserver::AgentServer server;
  SoakTarget target;
  std::ofstream("/opt/morvane/etc/extender-config.toml") << server.AgentConfig({kService}, "soak-agent");
  std::vector<std::string> env = devserver::AgentEnvironment();
  env.insert(env.end(), options.env.begin(), options.env.end());
  pid_t agent = StartAgent(env, options.log);
  std::string pid = std::to_string(agent);
  if (!server.WaitRegistrations(1, 120s)) {
    std::printf("FAILED: the agent did not register within 120 s; its output is in the --log file\n");
    return 2;
  }
  std::this_thread::sleep_for(5s);
  auto idle = Figures(pid);
  std::printf("agent soak: %d relays and %d dials a round, rest %d s, agent environment:%s\n", options.relays,
              options.dials, options.restSeconds, options.env.empty() ? " as installed" : "");
  for (const auto& e : options.env) std::printf("  %s\n", e.c_str());
  std::printf("idle start:          %s\n", Describe(idle).c_str());

  Soak soak(server, target);
  std::vector<benchsupport::AtRest> atRest;
  auto end = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                     std::chrono::duration<double, std::ratio<60>>(options.minutes));
  for (int round = 1;; ++round) {
    bool more = options.minutes > 0 ? clock_type::now() < end && (!options.roundsGiven || round <= options.rounds)
                                    : round <= options.rounds;
    if (!more) break;
    if (!soak.Round(round, options.relays, options.dials) || !Running(agent)) return 2;
    std::printf("  just closed:       RSS %.1f MiB\n", MiB(benchsupport::ResidentKiB(pid)));
    std::this_thread::sleep_for(std::chrono::seconds(options.restSeconds));
    if (!Running(agent)) return 2;
    atRest.push_back(Figures(pid));
    std::printf("  after %3d s rest: %s\n", options.restSeconds, Describe(atRest.back()).c_str());
  }

  long aim = 2 * idle.residentKiB + 10 * 1024;
  long worst = 0;
  for (const auto& r : atRest) worst = std::max(worst, r.residentKiB);
  std::printf("RSS at rest: at most %.1f MiB; aim 2 x idle start + 10 MiB = %.1f MiB (%s)\n", MiB(worst), MiB(aim),
              worst <= aim ? "met" : "missed");
  kill(agent, SIGKILL);
  waitpid(agent, nullptr, 0);
  auto leaks = benchsupport::Leaks(atRest);
  for (const auto& leak : leaks) std::printf("LEAK: %s\n", leak.c_str());
  if (!leaks.empty()) return 1;
  std::printf(atRest.size() > benchsupport::kLeakRounds ? "no leak over %zu rounds\n"
                                                        : "no leak seen, but %zu rounds are too few to tell\n",
              atRest.size());
  return 0;
}
