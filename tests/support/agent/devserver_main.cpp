// The development server for the demo: writes an agent configuration, then serves one agent
// through registration, certificate signing, its start report and one relayed TCP connection
// to a local echo target, printing each step. Exits 0 once the echo came back through the agent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/agent/agent_server.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 120s;

void say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& text) {
  say("FAILED: " + text);
  std::exit(1);
}

// A TCP echo server on 127.0.0.1, one connection at a time, on a thread of its own.
int startEchoTarget() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail(std::string("echo target: ") + std::strerror(errno));
  }
  std::thread([listener] {
    while (true) {
      int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      say("echo target: accepted a connection");
      char buffer[4096];
      for (ssize_t n; (n = ::read(conn, buffer, sizeof buffer)) > 0;) {
        if (::write(conn, buffer, static_cast<size_t>(n)) != n) break;
      }
      ::close(conn);
      say("echo target: connection closed");
    }
  }).detach();
  return ntohs(address.sin_port);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--config") {
    std::fprintf(stderr, "usage: %s --config PATH\n", argv[0]);
    return 2;
  }
  devserver::AgentServer server;
  int echoPort = startEchoTarget();
  say("status endpoint   " + server.PublicEndpoint() + "/extender-service/api/v1/status");
  say("service endpoint  " + server.ServiceURL("extender-service"));
  say("echo target       127.0.0.1:" + std::to_string(echoPort));
  writeConfig(argv[2], server.AgentConfig({"extender-service"}, "demo-agent"));
  say("agent configuration written to " + std::string(argv[2]));

  awaitRegistration(server, 1);
  // A registration with a request belongs to -register, which exits; -run registers again.
  if (!server.Registrations()[0].request.CSR.empty()) awaitRegistration(server, 2);
  if (!server.WaitStatuses(1, kWait)) fail("no status report");
  say("status report: \"" + server.Statuses()[0].request.Status + "\" from " +
      server.Statuses()[0].request.StatusDetails.HostOS);

  std::string target = "127.0.0.1:" + std::to_string(echoPort);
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
  say("demo finished");
  return 0;
}
