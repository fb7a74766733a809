// The development server for the demo: writes an agent configuration, then serves one agent
// through registration, certificate signing, its start report and one relayed TCP connection
// to a local echo target, printing each step. Exits 0 once the echo came back through the agent,
// with --upgrade once the agent has reported the pushed package as unpacked, and with --deploy
// once a host's request has gone through the agent's deployment proxy to the server and back.
// With --ha it runs three servers behind real haproxy instead, and the agent in HA mode connects
// to each. With --carrier IMAGE the agent is a Carrier that runs browser containers of that image
// under podman, and the relayed connection is a web-application session into such a container,
// with a file uploaded into it and one that the container saves sent back.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "net/https_request.hpp"
#include "net/runtime.hpp"
#include "support/agent/agent_server.hpp"
#include "support/agent/echo_target.hpp"
#include "support/agent/haproxy_balancer.hpp"
#include "support/free_port.hpp"
#include "support/process/run_process.hpp"
#include "support/web_request.hpp"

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

// Sends `hello` on the dial's data connection and expects `who` to echo it; the connection
// stays open.
std::shared_ptr<devserver::DataConnection> echoThrough(devserver::AgentServer& server, const std::string& id,
                                                       const std::string& hello, const std::string& who) {
  auto data = server.Data(id, kWait);
  if (!data) fail("no data connection");
  data->Send({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()});
  std::string echoed;
  while (echoed.size() < hello.size()) {
    auto got = data->Receive(kWait);
    if (!got) fail("no echo from " + who);
    echoed.append(got->begin(), got->end());
  }
  say("sent \"" + hello + "\", " + who + " echoed \"" + echoed + "\"");
  if (echoed != hello) fail("the echo differs");
  return data;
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

std::string describe(std::span<const std::uint8_t> content) {
  return std::to_string(content.size()) + " bytes, sha256 " + devserver::Sha256Of(content);
}

// Runs `command` in the session's browser container.
std::string inContainer(const std::string& containerSession, const std::string& command) {
  auto run = testsupport::RunProcess({"/usr/bin/podman", "exec", "morvane-session-demo-carrier-" + containerSession,
                                      "/bin/sh", "-c", command},
                                     testsupport::EnvironmentWithout({}), kWait);
  if (run.status != 0) fail("podman exec: " + run.err);
  return run.out.substr(0, run.out.find('\n'));
}

// A file each way: one uploaded into the session's download directory, one that the container
// saves there.
void transferFiles(devserver::AgentServer& server, const extender_protocol::CarrierDialRequest& request) {
  std::vector<std::uint8_t> content;
  for (int i = 0; content.size() < 1024 * 1024; ++i) {
    std::string line = "line " + std::to_string(i) + " of a file from the server\n";
    content.insert(content.end(), line.begin(), line.end());
  }
  std::string name = request.ContainerSessionID + "/from-server.txt";
  say("uploading " + name + " into the session (" + describe(content) + ")");
  auto uploaded = server.Files().Upload(request.ID, name, content);
  if (!uploaded.response) fail("the agent did not open the upload connection");
  if (!uploaded.agentClosed) fail("the agent did not end the upload");
  say("the agent asked for parts of " + std::to_string(uploaded.response->MaxBufferSize) +
      " bytes, stored the file and closed the upload connection");
  say("in the container: " + inContainer(request.ContainerSessionID,
                                         "/bin/busybox sha256sum /home/.morvane/Downloads/from-server.txt"));

  say("the container saves report.txt in its download directory");
  inContainer(request.ContainerSessionID, "/bin/busybox seq 1 200000 > /home/.morvane/Downloads/report.txt");
  if (!server.Files().WaitEnded(1, kWait)) fail("the agent did not send the container's file");
  auto file = server.Files().Offered().at(0);
  say("the agent offered " + file.offer.Filename + " (" + std::to_string(file.offer.Filesize) + " bytes, sha256 " +
      file.offer.Hash + "), the server received " + std::to_string(file.download.parts.size()) + " parts: " +
      describe(file.download.content));
  if (!file.download.complete || devserver::Sha256Of(file.download.content) != file.offer.Hash) {
    fail("the received file is not the one offered");
  }
}

void webSession(devserver::AgentServer& server) {
  auto request = devserver::WebRequest("web-1", "demo-container-1");
  // Profile data, if only an empty one, is what starts the watching of the download directory.
  const std::string profile = "{}";
  request.ProfileData.assign(profile.begin(), profile.end());
  server.Kiosk().SetPasswords({{request.ContainerSessionID, "demo-kiosk-password"}});
  say("opening web application \"" + request.WebServiceName + "\" in container session " + request.ContainerSessionID);
  auto reply = server.CarrierDial("extender-service", request, kWait);
  if (!reply) fail("no web-application dial reply");
  if (!reply->Status.empty()) fail("web-application dial refused: " + reply->Status);
  say("the agent asked for the kiosk password of " + server.Kiosk().Requests().at(0).SessionID +
      " and answered with MSG_CARRIER_DIAL_REPLY");
  auto session = echoThrough(server, request.ID, "hello to the browser container", "the container's service");
  transferFiles(server, request);
  session->Close();
}

void relayThrough(devserver::AgentServer& server, const std::string& id, const std::string& target) {
  say("dialling " + target + " through the agent");
  auto reply = server.Dial("extender-service", id, "tcp", target, kWait);
  if (!reply) fail("no dial reply");
  if (!reply->Status.empty()) fail("dial refused: " + reply->Status);
  echoThrough(server, id, "hello through the relay agent", "the target")->Close();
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

// A host's request through the agent's deployment proxy, once the proxy has its certificate.
void deployThroughProxy(devserver::AgentServer& server, const std::string& address) {
  net::StartIoThreads();
  net::HttpsClientOptions options;
  options.Roots = net::TrustPool::FromPEM(server.CaPem());
  options.Timeout = 10s;
  auto [client, err] = net::HttpsClient::New(options);
  if (err) fail(err.Message());
  // The agent's certificate names localhost.
  std::string url = "https://localhost:" + address.substr(address.find(':') + 1) + "/host-store/api/v1/hosts/deploy";
  say("a host posts to the agent's deployment proxy: POST " + url);
  net::HttpsRequest request{"POST", url, {{"Content-Type", "application/json"}}, R"({"host":"demo-host"})"};
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (true) {
    auto [response, sendErr] =
        boost::asio::co_spawn(net::Io(), client->Do(request), boost::asio::use_future).get();
    if (!sendErr) {
      say("the proxy answered \"" + response.Status + "\" with " + response.Body);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) fail("no answer from the proxy: " + sendErr.Message());
    std::this_thread::sleep_for(500ms);
  }
  auto seen = server.DeployRequests();
  if (seen.empty()) fail("the request did not reach the server");
  bool credentials = !seen.back().Header("X-Morvane-Zirovize-Authorization").empty();
  say("the server received " + seen.back().method + " " + seen.back().target +
      (credentials ? " with the agent's credentials" : " without the agent's credentials"));
  if (!credentials) fail("the proxy did not add the agent's credentials");
}

}  // namespace

int main(int argc, char** argv) {
  std::string upgradePackage, carrierImage;
  bool deploy = argc == 4 && std::string(argv[3]) == "--deploy";
  bool ha = argc == 4 && std::string(argv[3]) == "--ha";
  if (argc == 5 && std::string(argv[3]) == "--upgrade") upgradePackage = argv[4];
  if (argc == 5 && std::string(argv[3]) == "--carrier") carrierImage = argv[4];
  if ((argc != 3 && upgradePackage.empty() && carrierImage.empty() && !deploy && !ha) ||
      std::string(argv[1]) != "--config") {
    std::fprintf(stderr, "usage: %s --config PATH [--upgrade PACKAGE | --deploy | --ha | --carrier IMAGE]\n", argv[0]);
    return 2;
  }
  if (ha) return runHA(argv[2]);
  devserver::AgentServer server;
  devserver::EchoTarget echo(say);
  say("status endpoint   " + server.PublicEndpoint() + "/extender-service/api/v1/status");
  say("service endpoint  " + server.ServiceURL("extender-service"));
  say("echo target       " + echo.Address());
  std::string proxyAddress = deploy ? "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) : "";
  std::string extra = deploy ? "morvane_deployment_proxy_enabled = true\nhost_deployment_listen_address = \"" +
                                   proxyAddress + "\"\n"
                             : "";
  if (!carrierImage.empty()) extra = carrierSettings(carrierImage);
  if (deploy) say("deployment proxy  https://" + proxyAddress + " (the agent's)");
  writeConfig(argv[2], server.AgentConfig({"extender-service"}, "demo-agent", extra));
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
  relayThrough(server, "demo-1", echo.Address());
  if (!upgradePackage.empty()) pushUpgrade(server, upgradePackage);
  if (deploy) deployThroughProxy(server, proxyAddress);
  say("demo finished");
  return 0;
}
