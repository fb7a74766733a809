/*
 * Builds and tears down the two namespaces of a chaos run by running the ip and nft programs, and
 * moves threads into them with setns. The constructor deletes namespaces that dead earlier runs
 * left, records the names for the signal handler, then adds the namespaces, the veth pair, the
 * addresses and an nftables table with empty chains; SetLoss and SetLinkUp later rewrite those
 * chains and the agent's link state. AgentSocket makes sockets inside the agent's namespace on a
 * short-lived thread. Removal runs on destruction, on a failed construction and on SIGINT or
 * SIGTERM.
 */
#include "chaos_net.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/process/run_process.hpp"

namespace chaos {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServerLink = "veth-srv";
constexpr const char* kAgentLink = "veth-agent";

// Joins the namespace for the calling thread only. errno is saved before close, so the thrown
// error reports setns's failure and not close's.
void EnterNamespace(const std::string& name) {
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open namespace " + name);
  int entered = ::setns(fd, CLONE_NEWNET);
  int err = errno;
  ::close(fd);
  if (entered != 0) throw std::system_error(err, std::generic_category(), "enter namespace " + name);
}

// Namespaces that an earlier run, killed before its clean-up, left behind.
void RemoveLeftovers() {
  std::error_code ec;
  // With an error code, a missing /run/netns gives an empty loop rather than a throw.
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string name = entry.path().filename();
    if (!name.starts_with("chaos-")) continue;
    // The text after the last dash is the owning run's process id: chaos-srv-4242 gives 4242. The
    // namespace is deleted only when kill with signal 0 reports no such process, so a run that is
    // still alive keeps its namespaces.
    pid_t owner = static_cast<pid_t>(std::atoi(name.substr(name.rfind('-') + 1).c_str()));
    if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) {
      auto result = testsupport::RunProcess({"/usr/sbin/ip", "netns", "del", name}, testsupport::EnvironmentWithout({}), 30s);
      (void)result;
    }
  }
}

// The names a signal handler removes: only async-signal-safe calls can reach them there.
char signalled[2][64];

// Uses only fork, execv, waitpid and _exit to delete both recorded names, then exits with 128 plus
// the signal number.
void RemoveOnSignal(int signal) {
  for (auto& name : signalled) {
    pid_t child = ::fork();
    if (child == 0) {
      // If execv fails, the child exits with 127 and so never returns into its copy of the
      // handler.
      const char* argv[] = {"/usr/sbin/ip", "netns", "del", name, nullptr};
      ::execv(argv[0], const_cast<char**>(argv));
      ::_exit(127);
    }
    int status;
    if (child > 0) ::waitpid(child, &status, 0);
  }
  ::_exit(128 + signal);
}

}  // namespace

// Each argument is joined with single spaces for the message, which then carries the command's
// stderr followed by its stdout.
void MustRun(const std::vector<std::string>& argv) {
  auto result = testsupport::RunProcess(argv, testsupport::EnvironmentWithout({}), 30s);
  if (result.status == 0) return;
  std::string command;
  for (const auto& arg : argv) command += (command.empty() ? "" : " ") + arg;
  throw std::runtime_error(command + ": " + result.err + result.out);
}

Network::Network()
    : serverNs_("chaos-srv-" + std::to_string(::getpid())), agentNs_("chaos-agent-" + std::to_string(::getpid())) {
  RemoveLeftovers();
  // The names are copied into the fixed buffers before the handlers are installed, so a signal
  // never finds the buffers unset. snprintf cuts a name at 63 characters.
  std::snprintf(signalled[0], sizeof signalled[0], "%s", agentNs_.c_str());
  std::snprintf(signalled[1], sizeof signalled[1], "%s", serverNs_.c_str());
  std::signal(SIGINT, RemoveOnSignal);
  std::signal(SIGTERM, RemoveOnSignal);
  try {
    MustRun({"/usr/sbin/ip", "netns", "add", serverNs_});
    MustRun({"/usr/sbin/ip", "netns", "add", agentNs_});
    // The pair is made inside the server's namespace and its peer goes straight into the agent's,
    // so neither end is made in the caller's namespace.
    MustRun({"/usr/sbin/ip", "-n", serverNs_, "link", "add", kServerLink, "type", "veth", "peer", "name", kAgentLink,
             "netns", agentNs_});
    for (const auto& [ns, link, address] : {std::tuple{serverNs_, kServerLink, kServerAddress},
                                            std::tuple{agentNs_, kAgentLink, kAgentAddress}}) {
      MustRun({"/usr/sbin/ip", "-n", ns, "addr", "add", std::string(address) + "/24", "dev", link});
      MustRun({"/usr/sbin/ip", "-n", ns, "link", "set", link, "up"});
      MustRun({"/usr/sbin/ip", "-n", ns, "link", "set", "lo", "up"});
    }
    // SetLoss only flushes and refills these two accept-by-default chains, so they must exist
    // before it runs.
    MustRun(InAgentHost({"/usr/sbin/nft", "add table inet chaos; "
                                          "add chain inet chaos in { type filter hook input priority 0; policy accept; }; "
                                          "add chain inet chaos out { type filter hook output priority 0; policy accept; }"}));
  } catch (...) {
    // Remove ignores failures, so deleting a namespace that was never made does no harm.
    Remove();
    throw;
  }
}

Network::~Network() { Remove(); }

void Network::Remove() noexcept {
  // Removing a namespace removes its end of the veth pair, and with it the other end.
  for (const auto& ns : {agentNs_, serverNs_}) {
    auto result = testsupport::RunProcess({"/usr/sbin/ip", "netns", "del", ns}, testsupport::EnvironmentWithout({}), 30s);
    (void)result;
  }
}

void Network::EnterServerSide() const { EnterNamespace(serverNs_); }

int Network::AgentSocket(int type) const {
  int fd = -1;
  std::exception_ptr failure;
  // A thread of its own enters the namespace, so the caller's stays where it is.
  std::thread([&] {
    try {
      EnterNamespace(agentNs_);
      fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
      if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  // An exception cannot cross threads, so it is caught inside the thread and rethrown here after
  // join.
  if (failure) std::rethrow_exception(failure);
  return fd;
}

std::vector<std::string> Network::InAgentHost(const std::vector<std::string>& argv) const {
  std::vector<std::string> full{"/usr/sbin/ip", "netns", "exec", agentNs_};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

void Network::SetLoss(double share) {
  // Flushing both chains first makes each call replace the earlier rules. A share of 0 or less
  // leaves the chains empty.
  std::string rules = "flush chain inet chaos in; flush chain inet chaos out";
  if (share > 0) {
    // The share becomes a truncated count per 10000: 0.05 gives 500, so packets whose random
    // number mod 10000 is under 500 are dropped. Shares under 0.0001 give 0 and drop nothing.
    auto per10k = std::to_string(static_cast<int>(share * 10000));
    // The in chain matches packets that arrive on the agent's link and the out chain matches those
    // that leave on it, so loss applies both ways.
    rules += std::string("; add rule inet chaos in iifname \"") + kAgentLink + "\" numgen random mod 10000 < " + per10k +
             " drop; add rule inet chaos out oifname \"" + kAgentLink + "\" numgen random mod 10000 < " + per10k + " drop";
  }
  MustRun(InAgentHost({"/usr/sbin/nft", rules}));
}

void Network::SetLinkUp(bool up) {
  MustRun(InAgentHost({"/usr/sbin/ip", "link", "set", kAgentLink, up ? "up" : "down"}));
}

}  // namespace chaos
