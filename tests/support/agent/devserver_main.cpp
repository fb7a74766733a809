// The development server for the demo: writes an agent configuration, then serves one agent
// through registration, certificate signing, its start report and one relayed TCP connection
// to a local echo target, printing each step. Exits 0 once the echo came back through the agent
// and, with --upgrade, once the agent has reported the pushed package as unpacked. With --ha it
// runs three servers behind real haproxy instead, and the agent in HA mode connects to each.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/agent/agent_server.hpp"
#include "support/agent/echo_target.hpp"
#include "support/agent/haproxy_balancer.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 120s;

void say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& text) {
  say("FAILED: " + text);
  // The server threads are still running: leave without running destructors under them.
  std::_Exit(1);
}

void writeConfig(const std::string& path, const std::string& text) {
  std::string partial = path + ".partial";
  std::ofstream(partial) << text;
  std::filesystem::rename(partial, path);
}

void awaitRegistration(devserver::AgentServer& server, std::size_t n) {
  if (!server.WaitRegistrations(n, kWait)) fail("no agent registered");
  auto r = server.Registrations()[n - 1];
  say("agent registered on " + r.service + " as " + r.request.Hostname + ", version " + r.request.ClientVersion +
      (r.request.CSR.empty() ? ", without a certificate request" : ", with a certificate request: signed it"));
}

void pushUpgrade(devserver::AgentServer& server, const std::string& package) {
  std::size_t seen = server.Statuses().size();
  say("pushing the upgrade package " + package);
  auto refusal = server.PushUpgrade("extender-service", package);
  if (!refusal) fail("the agent did not answer the upgrade request");
  if (!refusal->empty()) fail("upgrade refused: " + *refusal);
  while (true) {
    if (!server.WaitStatuses(seen + 1, kWait)) fail("no upgrade status");
    auto status = server.Statuses()[seen++].request;
    say("upgrade status: \"" + status.Status + "\"" +
        (status.StatusDetails.UpgradeStatus.empty() ? "" : " (" + status.StatusDetails.UpgradeStatus + ")"));
    if (status.StatusDetails.UpgradeStatus == "ABORTED") fail("the upgrade was aborted");
    if (status.Status == "RPM extracted, upgrade files ready. Exiting app.") return;
  }
}

void relayThrough(devserver::AgentServer& server, const std::string& id, const std::string& target) {
  say("dialling " + target + " through the agent");
  auto reply = server.Dial("extender-service", id, "tcp", target, kWait);
  if (!reply) fail("no dial reply");
  if (!reply->Status.empty()) fail("dial refused: " + reply->Status);
  auto data = server.Data(id, kWait);
  if (!data) fail("no data connection");

  std::string hello = "hello through the relay agent";
  data->Send({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()});
  std::string echoed;
  while (echoed.size() < hello.size()) {
    auto got = data->Receive(kWait);
    if (!got) fail("no echo");
    echoed.append(got->begin(), got->end());
  }
  say("sent \"" + hello + "\", the target echoed \"" + echoed + "\"");
  data->Close();
  if (echoed != hello) fail("the echo differs");
}

// Three servers, each its own HA instance, behind haproxy, which pins connections by a cookie.
int runHA(const std::string& configPath) {
  std::string error;
  auto site = devserver::StartHaSite(3, "SRV", error);
  if (!site.balancer) fail(error);
  auto& servers = site.servers;
  auto& balancer = site.balancer;
  std::string port = ":" + std::to_string(balancer->Port());
  say("haproxy on 127.0.0.1" + port + " before three servers, cookie SRV");
  devserver::EchoTarget echo(say);
  std::string config = servers[0]->AgentConfig({"extender-service"}, "demo-agent",
                                               "enable_ha_mode = true\nknown_lb_cookies = \"SRV\"\nmax_instances = 3\n");
  writeConfig(configPath, balancer->ConfigThrough(*servers[0], config));
  say("agent configuration written to " + configPath);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    std::string node = "node-" + std::to_string(i + 1);
    if (!servers[i]->WaitRegistrations(1, kWait)) fail("no agent registered at " + node);
    // -register ends at its first registration, at whichever instance; -run registers again.
    if (!servers[i]->Registrations()[0].request.CSR.empty() && !servers[i]->WaitRegistrations(2, kWait)) {
      fail("the running agent did not register at " + node);
    }
    say("agent registered at " + node + " (app-" + std::to_string(i + 1) + ")");
    relayThrough(*servers[i], "demo-" + node, echo.Address());
  }
  say("demo finished");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string upgradePackage;
  if (argc == 5 && std::string(argv[3]) == "--upgrade") upgradePackage = argv[4];
  bool ha = argc == 4 && std::string(argv[3]) == "--ha";
  if ((argc != 3 && upgradePackage.empty() && !ha) || std::string(argv[1]) != "--config") {
    std::fprintf(stderr, "usage: %s --config PATH [--upgrade PACKAGE | --ha]\n", argv[0]);
    return 2;
  }
  if (ha) return runHA(argv[2]);
  devserver::AgentServer server;
  devserver::EchoTarget echo(say);
  say("status endpoint   " + server.PublicEndpoint() + "/extender-service/api/v1/status");
  say("service endpoint  " + server.ServiceURL("extender-service"));
  say("echo target       " + echo.Address());
  writeConfig(argv[2], server.AgentConfig({"extender-service"}, "demo-agent"));
  say("agent configuration written to " + std::string(argv[2]));

  awaitRegistration(server, 1);
  // A registration with a request belongs to -register, which exits; -run registers again.
  if (!server.Registrations()[0].request.CSR.empty()) awaitRegistration(server, 2);
  if (!server.WaitStatuses(1, kWait)) fail("no status report");
  say("status report: \"" + server.Statuses()[0].request.Status + "\" from " +
      server.Statuses()[0].request.StatusDetails.HostOS);

  relayThrough(server, "demo-1", echo.Address());
  if (!upgradePackage.empty()) pushUpgrade(server, upgradePackage);
  say("demo finished");
  return 0;
}
