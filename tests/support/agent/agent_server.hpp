#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "extender_protocol/messages.hpp"
#include "support/agent/file_exchange.hpp"
#include "support/certs/https_test_server.hpp"
#include "support/dev_server.hpp"
#include "support/kiosk_answerer.hpp"
#include "support/relay_server.hpp"

// The server as a whole agent meets it: one control endpoint per service ("/<service>") with
// registration and certificate signing, data connections below them, the status endpoints,
// and the CA list with its revocation list. Test threads call it synchronously.
namespace devserver {

using namespace std::chrono_literals;

inline constexpr const char* kClientID = "dev-client";
inline constexpr const char* kClientSecret = "dev-secret";

// How registrations are answered from now on.
struct AgentRegistrationPlan {
  bool success = true;
  std::string message;
  // A request with a CSR gets a certificate and the CA unless these say otherwise.
  bool omitCertificate = false;
  bool omitCA = false;
};

struct AgentRegistration {
  std::string service;
  extender_protocol::RegistrationRequest_v3 request;
  // The Cookie header of the opening handshake.
  std::string cookie;
  bool accepted = false;
};

// A request that reached one of the host deployment paths of the public endpoint.
struct DeployRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of the header, matched without regard to case; empty when absent.
  std::string Header(const std::string& name) const;
};

struct AgentStatus {
  std::string service;
  extender_protocol::StatusMessageRequest_v6 request;
};

class AgentServer {
 public:
  AgentServer();
  ~AgentServer();

  std::string PublicEndpoint() const { return https_.URL(); }
  // wss://localhost:<port>/<service>
  std::string ServiceURL(const std::string& service) const { return ws_.Url("/" + service); }
  // The trust anchor of both endpoints, for API_CA_CRT.
  std::string CaPem() const { return ws_.CaPem(); }
  // The ports of the status and CA endpoints and of the WebSocket endpoints.
  unsigned short HttpsPort() const { return https_.Port(); }
  unsigned short WsPort() const { return ws_.Port(); }
  // A certificate for 127.0.0.1 and localhost from the same CA, and its key, in one PEM text:
  // what a load balancer in front of several servers presents.
  static std::string BalancerPem();
  // A configuration that connects an agent named `name` to the services, with log lines echoed
  // to standard error, loopback targets allowed and `extra` settings before the tables.
  std::string AgentConfig(const std::vector<std::string>& services, const std::string& name = "dev-agent",
                          const std::string& extra = "") const;

  void SetRegistration(AgentRegistrationPlan plan);
  // The application identifier that the status endpoints answer with ("dev-<service>" at first);
  // each instance of an HA server has its own.
  void SetAppID(std::string id);
  // The status code of the status endpoints from now on (200 at first).
  void SetStatusCode(unsigned code);
  int StatusHits(const std::string& service) const;
  // Set-Cookie values of the status endpoints' answers from now on, as a load balancer adds them.
  void SetStatusCookies(std::vector<std::string> values);
  // Set-Cookie values of the upgrade responses from now on.
  void SetResponseCookies(std::vector<std::string> values) { ws_.SetResponseCookies(std::move(values)); }

  // Every registration request, answered with success or not, in order.
  std::vector<AgentRegistration> Registrations() const;
  bool WaitRegistrations(std::size_t n, std::chrono::milliseconds timeout = 20s) const;
  std::vector<AgentStatus> Statuses() const;
  // The requests to the host deployment paths so far, in order.
  std::vector<DeployRequest> DeployRequests() const;
  bool WaitStatuses(std::size_t n, std::chrono::milliseconds timeout = 20s) const;

  // Sends MSG_DIAL on the service's current control connection and waits for the reply, which
  // it consumes.
  std::optional<extender_protocol::DialReply> Dial(const std::string& service, const std::string& id,
                                                   const std::string& network, const std::string& address,
                                                   std::chrono::milliseconds timeout = 20s);
  // Sends MSG_CARRIER_DIAL and waits for the reply, a MSG_DIAL_REPLY or MSG_CARRIER_DIAL_REPLY.
  std::optional<CarrierDialAnswer> CarrierDial(const std::string& service,
                                               const extender_protocol::CarrierDialRequest& request,
                                               std::chrono::milliseconds timeout = 20s);
  // Kiosk password requests of every control connection; answers go to the extender-service.
  KioskAnswerer& Kiosk() { return *kiosk_; }
  // File transfers of a Carrier's web-application sessions on the extender-service: files sent
  // in, and the agent's offers, each answered and its file received.
  FileExchange& Files() { return *files_; }
  // The registered data connection of a dial.
  std::shared_ptr<DataConnection> Data(const std::string& id, std::chrono::milliseconds timeout = 10s) const;
  // Ends every current control connection with a close frame of `code`; data connections stay.
  void DropControlConnections(std::uint16_t code = 1001);
  // True while the service's latest control connection is open.
  bool ControlOpen(const std::string& service) const;
  // Takes the message that the service's current control connection waits for, then reads
  // nothing more from it, as a server that has stopped reading; writing to the agent goes on.
  void StopReadingControl(const std::string& service);
  void ResumeReadingControl(const std::string& service);

  // Writes one control frame on the service's current control connection.
  bool SendControl(const std::string& service, std::uint8_t number, const std::vector<std::uint8_t>& payload);
  // Sends MSG_UPGRADE_UPLOAD_REQUEST and waits for the agent's response.
  std::optional<extender_protocol::UpgradeUploadResponse> RequestUpgrade(
      const std::string& service, const extender_protocol::UpgradeUploadRequest& request,
      std::chrono::milliseconds timeout = 20s);
  // The request for pushing `package` (host architecture, its SHA-256, its size).
  static extender_protocol::UpgradeUploadRequest UpgradeRequestFor(const std::string& package,
                                                                   const std::string& uploadID);
  // The package's parts of `partSize` bytes, as the server sends them after the request.
  static std::vector<extender_protocol::UpgradeFileUpload> UpgradeParts(const std::string& package,
                                                                       const std::string& uploadID,
                                                                       std::size_t partSize);
  // Requests the upgrade and, once accepted, sends every part. The response's refusal, or an
  // empty text when every part went out; none when the agent did not answer.
  std::optional<std::string> PushUpgrade(const std::string& service, const std::string& package,
                                         std::size_t partSize = 64 * 1024);
  // Forgets the data connections and upgrade requests seen so far, for a server that runs
  // long; open connections go on being served.
  void Forget();

 private:
  struct Control;
  asio::awaitable<void> Serve(std::shared_ptr<Peer> peer);
  asio::awaitable<void> ServeControl(std::shared_ptr<Peer> peer, std::string service);
  struct Answered {
    AgentRegistration registration;
    extender_protocol::RegistrationReply reply;
  };
  // The registration and its reply; none when the message is not a registration.
  std::optional<Answered> Register(const std::vector<std::uint8_t>& message, const std::string& service,
                                   const Request& upgrade);
  void Record(const std::vector<std::uint8_t>& message, const std::string& service, Control& control);
  asio::awaitable<void> ServeData(std::shared_ptr<Peer> peer, std::string id);
  // An upload connection waits for the test thread that sends the file; a download connection
  // is received at once.
  asio::awaitable<void> ServeFileTransfer(std::shared_ptr<Peer> peer, std::string path);
  void ServeHttps();
  std::shared_ptr<Control> CurrentControl(const std::string& service, std::chrono::milliseconds timeout);

  // Stopped first and destroyed last: the peers below belong to its io context.
  DevServer ws_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  AgentRegistrationPlan plan_;
  unsigned statusCode_ = 200;
  std::string appID_;  // empty: "dev-<service>"
  std::vector<std::string> statusCookies_;
  std::vector<AgentRegistration> registrations_;
  std::vector<AgentStatus> statuses_;
  std::vector<DeployRequest> deployRequests_;
  std::vector<extender_protocol::UpgradeUploadResponse> upgradeResponses_;
  std::map<std::string, std::shared_ptr<Control>> controls_;  // by service, the latest
  std::map<std::string, std::shared_ptr<DataConnection>> data_;
  // Destroyed first, so that its thread stops before the state its handlers use goes.
  testca::HttpsTestServer https_;
  std::unique_ptr<KioskAnswerer> kiosk_;
  std::unique_ptr<FileExchange> files_;
};

}  // namespace devserver
