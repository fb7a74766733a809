// The development server for the demo: writes an agent configuration, then serves one agent
// through registration, certificate signing, its start report and one relayed TCP connection
// to a local echo target, printing each step. Exits 0 once the echo came back through the agent
// and, with --upgrade, once the agent has reported the pushed package as unpacked. With --carrier
// IMAGE the agent is a Carrier that runs browser containers of that image under podman, and the
// relayed connection is a web-application session into such a container.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/agent/agent_server.hpp"
#include "support/agent/echo_target.hpp"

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

// A Carrier that starts its containers with podman, as root, from `image`.
std::string carrierSettings(const std::string& image) {
  return "carrier_name = \"demo-carrier\"\n"
         "morvane_webapps_enabled = true\n"
         "container_service_type = \"podman\"\n"
         "morvane_docker_binary_path = \"/usr/bin/podman\"\n"
         "web_browsers.default = \"" + image + "\"\n"
         "web_filetransfer.morvane_user_id = 0\n"
         "web_filetransfer.docker_group_id = 0\n";
}

void webSession(devserver::AgentServer& server) {
  extender_protocol::CarrierDialRequest request;
  request.Version = extender_protocol::CarrierDialVersion;
  request.ID = "web-1";
  request.Network = "tcp";
  request.Address = "wiki.example:443";
  request.WebServiceName = "Wiki";
  request.WebServiceURL = "https://wiki.example/";
  request.SessionID = "demo-session";
  request.ContainerSessionID = "demo-container-1";
  request.Browser = "firefox";
  request.WebIdleTimeLimit = 600;
  server.Kiosk().SetPasswords({{request.ContainerSessionID, "demo-kiosk-password"}});
  say("opening web application \"" + request.WebServiceName + "\" in container session " + request.ContainerSessionID);
  auto reply = server.CarrierDial("extender-service", request, kWait);
  if (!reply) fail("no web-application dial reply");
  if (!reply->Status.empty()) fail("web-application dial refused: " + reply->Status);
  say("the agent asked for the kiosk password of " + server.Kiosk().Requests().at(0).SessionID +
      " and answered with MSG_CARRIER_DIAL_REPLY");
  auto data = server.Data(request.ID, kWait);
  if (!data) fail("no data connection");
  std::string hello = "hello to the browser container";
  data->Send({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()});
  std::string echoed;
  while (echoed.size() < hello.size()) {
    auto got = data->Receive(kWait);
    if (!got) fail("no answer from the container");
    echoed.append(got->begin(), got->end());
  }
  say("sent \"" + hello + "\", the container's service echoed \"" + echoed + "\"");
  data->Close();
  if (echoed != hello) fail("the echo differs");
}

}  // namespace

int main(int argc, char** argv) {
  std::string upgradePackage, carrierImage;
  if (argc == 5 && std::string(argv[3]) == "--upgrade") upgradePackage = argv[4];
  if (argc == 5 && std::string(argv[3]) == "--carrier") carrierImage = argv[4];
  if ((argc != 3 && upgradePackage.empty() && carrierImage.empty()) || std::string(argv[1]) != "--config") {
    std::fprintf(stderr, "usage: %s --config PATH [--upgrade PACKAGE | --carrier IMAGE]\n", argv[0]);
    return 2;
  }
  devserver::AgentServer server;
  devserver::EchoTarget echo(say);
  say("status endpoint   " + server.PublicEndpoint() + "/extender-service/api/v1/status");
  say("service endpoint  " + server.ServiceURL("extender-service"));
  say("echo target       " + echo.Address());
  writeConfig(argv[2], server.AgentConfig({"extender-service"}, "demo-agent",
                                          carrierImage.empty() ? "" : carrierSettings(carrierImage)));
  say("agent configuration written to " + std::string(argv[2]));

  awaitRegistration(server, 1);
  // A registration with a request belongs to -register, which exits; -run registers again.
  if (!server.Registrations()[0].request.CSR.empty()) awaitRegistration(server, 2);
  if (!server.WaitStatuses(1, kWait)) fail("no status report");
  say("status report: \"" + server.Statuses()[0].request.Status + "\" from " +
      server.Statuses()[0].request.StatusDetails.HostOS);

  if (!carrierImage.empty()) {
    webSession(server);
    say("demo finished");
    return 0;
  }
  std::string target = echo.Address();
  say("dialling " + target + " through the agent");
  auto reply = server.Dial("extender-service", "demo-1", "tcp", target, kWait);
  if (!reply) fail("no dial reply");
  if (!reply->Status.empty()) fail("dial refused: " + reply->Status);
  auto data = server.Data("demo-1", kWait);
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
  if (!upgradePackage.empty()) pushUpgrade(server, upgradePackage);
  say("demo finished");
  return 0;
}
