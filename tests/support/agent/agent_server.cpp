/*
 * Serves an agent over HTTPS and WebSocket for tests. The HTTPS side answers per-service status
 * checks, the CA list with its revocation list, and the host deployment paths. Every WebSocket
 * connection is routed by its path to a control, data or file-transfer coroutine. A control
 * connection first registers, then hands each incoming frame to the kiosk answerer, the file
 * exchange or the server's own lists. Test threads call synchronous methods that write frames
 * under a per-connection lock and wait on the single condition variable cv_, which handlers notify
 * after changing state guarded by m_.
 */
#include "support/agent/agent_server.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "secsh/marshal.hpp"
#include "secsh/unmarshal.hpp"

namespace devserver {
namespace {

namespace proto = extender_protocol;

// Each of these names gets its own status endpoint; "unknown" is served like the rest.
const std::vector<std::string> kServices = {"extender-service", "ssh-proxy", "ssh-mitm", "rdp-proxy", "rdp-mitm",
                                            "unknown"};
const std::string kCAList = "/authorizer/api/v1/extender/cas";
const std::string kCAID = "dev";

testca::Issued HttpsCertificate() {
  testca::CertSpec spec;
  spec.subject = "/O=Morvane development/CN=127.0.0.1";
  spec.dnsNames = {"localhost"};
  spec.ipAddresses = {"127.0.0.1"};
  spec.key = testca::NewEcKey();
  return DevCa().Issue(spec);
}

const testca::Issued& SharedHttpsCertificate() {
  // A function-local static is built once, thread-safely, on first use, so every AgentServer and
  // BalancerPem share one certificate and key.
  static const testca::Issued cert = HttpsCertificate();
  return cert;
}

// Wraps text in a TOML multi-line basic string; TOML drops the newline right after the opening
// quotes, so the value starts with the text's first line.
std::string TomlText(const std::string& text) { return "\"\"\"\n" + text + "\"\"\""; }

struct DeployRoute {
  const char* path;
  const char* contentType;
  const char* body;
};

// The host deployment paths with an answer of the kind the server gives.
const DeployRoute kDeployRoutes[] = {
    {"/auth/api/v1/oauth/token", "application/json", R"({"access_token":"dev-token","token_type":"bearer"})"},
    {"/authorizer/api/v1/cas", "application/json", R"([{"id":"dev"}])"},
    {"/authorizer/api/v1/deploy/principals_command.sh", "text/x-shellscript", "#!/bin/sh\necho dev-principal\n"},
    {"/role-store/api/v1/roles/resolve", "application/json", R"({"roles":["dev-role"]})"},
    {"/host-store/api/v1/hosts/deploy", "application/json", R"({"id":"dev-host"})"},
};

}  // namespace

// Per-connection state: writeM serialises frames written by test threads, while the other fields
// are only touched under the server's m_.
struct AgentServer::Control {
  std::shared_ptr<Peer> peer;
  std::mutex writeM;
  std::vector<proto::DialReply> replies;  // guarded by the server's lock
  std::vector<CarrierDialAnswer> carrierReplies;  // guarded by the server's lock
  bool closed = false;                    // guarded by the server's lock
  bool deaf = false;                      // guarded by the server's lock
};

AgentServer::AgentServer() : https_(SharedHttpsCertificate().PEM(), SharedHttpsCertificate().KeyPEM()) {
  // Every WebSocket connection, whatever its path, starts in Serve.
  ws_.SetScript([this](std::shared_ptr<Peer> peer) { return Serve(std::move(peer)); });
  ServeHttps();
  // Kiosk answers and file-transfer frames go out on the extender-service control connection; the
  // file exchange finds upload connections by path through Data.
  kiosk_ = std::make_unique<KioskAnswerer>([this](std::uint8_t number, const std::vector<std::uint8_t>& payload) {
    return SendControl("extender-service", number, payload);
  });
  files_ = std::make_unique<FileExchange>(
      TransferSide{[this](std::uint8_t number, const std::vector<std::uint8_t>& payload) {
                     return SendControl("extender-service", number, payload);
                   },
                   [this](const std::string& path) { return Data(path); }});
}

AgentServer::~AgentServer() {
  // Kiosk and file exchange are stopped before the WebSocket server whose control connections
  // their callbacks write to.
  kiosk_->Stop();
  files_->Stop();
  ws_.Stop();
}

void AgentServer::ServeHttps() {
  for (const auto& service : kServices) {
    // Status code, cookies and app id are read under m_ on every request, so setters apply from
    // the next request; with no app id set, "ssh-proxy" answers "dev-ssh-proxy".
    https_.Handle("/" + service + "/api/v1/status", [this, service](const testca::TestRequest&) {
      std::lock_guard lock(m_);
      testca::TestResponse response;
      response.status = statusCode_;
      response.headers = {{"Content-Type", "application/json"}};
      for (const auto& cookie : statusCookies_) response.headers.emplace_back("Set-Cookie", cookie);
      std::string appID = appID_.empty() ? "dev-" + service : appID_;
      response.body = R"({"version":"dev","app_id":")" + appID + R"(","status":"ok"})";
      return response;
    });
  }
  testca::TestResponse cas;
  cas.headers = {{"Content-Type", "application/json"}};
  // The list holds the development CA as base64 DER under id "dev"; the path below it serves a CRL
  // that revokes nothing.
  cas.body = R"([{"id":")" + kCAID + R"(","x509_certificate":")" + testca::Base64(DevCa().DER()) + R"("}])";
  https_.Serve(kCAList, cas);
  testca::TestResponse crl;
  crl.body = DevCa().CRL({});
  https_.Serve(kCAList + "/" + kCAID + "/crl", crl);
  for (const auto& route : kDeployRoutes) {
    // Each hit is recorded under m_ and waiters are woken, as the other recorders do.
    auto handler = [this, route](const testca::TestRequest& request) {
      std::lock_guard lock(m_);
      deployRequests_.push_back({request.method, request.target, request.headers, request.body});
      cv_.notify_all();
      return testca::TestResponse{200, {{"Content-Type", route.contentType}}, route.body};
    };
    https_.Handle(route.path, handler);
    // The bare path and the path with a trailing slash get the same handler.
    https_.Handle(std::string(route.path) + "/", handler);
  }
}

std::string DeployRequest::Header(const std::string& name) const {
  // Rebuilds a TestRequest from the stored fields to reuse its case-insensitive lookup.
  return testca::TestRequest{method, target, headers, body}.Header(name);
}

std::vector<DeployRequest> AgentServer::DeployRequests() const {
  std::lock_guard lock(m_);
  return deployRequests_;
}

std::string AgentServer::AgentConfig(const std::vector<std::string>& services, const std::string& name,
                                     const std::string& extra) const {
  std::string toml = "morvane_public_endpoint = \"" + PublicEndpoint() + "\"\n";
  for (const auto& service : services) {
    // "ssh-proxy" becomes ssh_proxy, giving morvane_ssh_proxy_enabled and
    // morvane_instance_ssh_proxy_endpoint.
    std::string key = service == "extender-service" ? "extender_service" : service;
    for (auto& c : key) c = c == '-' ? '_' : c;
    toml += "morvane_" + key + "_enabled = true\n";
    toml += "morvane_instance_" + key + "_endpoint = \"" + ServiceURL(service) + "\"\n";
  }
  toml += "API_CA_CRT = " + TomlText(CaPem()) + "\n";
  toml += std::string("auth_credentials_client_id = \"") + kClientID + "\"\n";
  toml += std::string("auth_credentials_client_secret = \"") + kClientSecret + "\"\n";
  toml += "extender_name = \"" + name + "\"\n";
  toml += "allow_connect_to_loopback = true\n";
  toml += "certificate_subject_alt_names = \"localhost\"\n";
  // extra goes before the [shared] header because TOML assigns every key after a table header to
  // that table.
  toml += extra;
  toml += "\n[shared]\nsend_regular_events_to_stdout = true\n";
  return toml;
}

void AgentServer::SetRegistration(AgentRegistrationPlan plan) {
  std::lock_guard lock(m_);
  plan_ = std::move(plan);
}

std::string AgentServer::BalancerPem() { return SharedHttpsCertificate().PEM() + SharedHttpsCertificate().KeyPEM(); }

void AgentServer::SetAppID(std::string id) {
  std::lock_guard lock(m_);
  appID_ = std::move(id);
}

void AgentServer::SetStatusCode(unsigned code) {
  std::lock_guard lock(m_);
  statusCode_ = code;
}

void AgentServer::SetStatusCookies(std::vector<std::string> values) {
  std::lock_guard lock(m_);
  statusCookies_ = std::move(values);
}

int AgentServer::StatusHits(const std::string& service) const { return https_.Hits("/" + service + "/api/v1/status"); }

std::vector<AgentRegistration> AgentServer::Registrations() const {
  std::lock_guard lock(m_);
  return registrations_;
}

bool AgentServer::WaitRegistrations(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  // False when fewer than n registrations, refused ones included, arrived within the timeout.
  return cv_.wait_for(lock, timeout, [&] { return registrations_.size() >= n; });
}

std::vector<AgentStatus> AgentServer::Statuses() const {
  std::lock_guard lock(m_);
  return statuses_;
}

bool AgentServer::WaitStatuses(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return statuses_.size() >= n; });
}

asio::awaitable<void> AgentServer::Serve(std::shared_ptr<Peer> peer) {
  // "/ssh-proxy" is a control connection for ssh-proxy, "/ssh-proxy/abc" a data connection with id
  // "abc", and "/ssh-proxy/fileupload/..." a file transfer.
  std::string path = peer->request().path.substr(1);
  auto slash = path.find('/');
  // Computed before the check; with no slash, npos + 1 wraps to 0 and below is the whole path,
  // unused in that branch.
  std::string below = path.substr(slash + 1);
  if (slash == std::string::npos) {
    co_await ServeControl(std::move(peer), path);
  } else if (below.starts_with("fileupload/") || below.starts_with("filedownload/")) {
    co_await ServeFileTransfer(std::move(peer), UnescapePath(below));
  } else {
    co_await ServeData(std::move(peer), UnescapePath(below));
  }
}

std::optional<AgentServer::Answered> AgentServer::Register(const std::vector<std::uint8_t>& message,
                                                          const std::string& service, const Request& upgrade) {
  auto frame = ParseFrame(message);
  // Starts as refused, carrying the Cookie header of the opening handshake.
  Answered answered{{service, {}, upgrade.Header("Cookie"), false}, {}};
  auto& request = answered.registration.request;
  // A nonzero Unmarshal result means the payload did not decode; anything but a well-formed
  // MSG_REGISTER gets no answer, and ServeControl returns without replying.
  if (!frame || frame->number != proto::MSG_REGISTER || secsh::Unmarshal(frame->payload, request)) return std::nullopt;
  std::lock_guard lock(m_);
  // Acceptance needs both the plan's success and the fixed client id and secret; a plan message
  // only replaces the default refusal text.
  bool accepted = plan_.success && request.ClientID == kClientID && request.ClientSecret == kClientSecret;
  answered.registration.accepted = accepted;
  auto& reply = answered.reply;
  reply = {proto::DialVersion, accepted, "", {}, "", ""};
  if (!accepted) reply.Message = plan_.message.empty() ? "invalid client credentials" : plan_.message;
  // A certificate and the CA go out only to an accepted request that carried a CSR, each unless
  // the plan omits it.
  if (accepted && !request.CSR.empty()) {
    if (!plan_.omitCertificate) reply.Cert = DevCa().SignCSR(request.CSR);
    if (!plan_.omitCA) reply.CA = DevCa().PEM();
  }
  return answered;
}

void AgentServer::Record(const std::vector<std::uint8_t>& message, const std::string& service, Control& control) {
  auto frame = ParseFrame(message);
  // Kiosk and file-transfer frames are claimed first, outside m_; only frames neither takes are
  // sorted below.
  if (!frame || kiosk_->Take(*frame) || files_->Take(*frame)) return;
  std::lock_guard lock(m_);
  if (frame->number == proto::MSG_STATUS_MESSAGE_REQUEST) {
    proto::StatusMessageRequest_v6 status;
    if (!secsh::Unmarshal(frame->payload, status)) statuses_.push_back({service, std::move(status)});
  } else if (frame->number == proto::MSG_UPGRADE_UPLOAD_RESPONSE) {
    proto::UpgradeUploadResponse response;
    if (!secsh::Unmarshal(frame->payload, response)) upgradeResponses_.push_back(std::move(response));
  } else if (frame->number == proto::MSG_DIAL_REPLY) {
    proto::DialReply reply;
    if (!secsh::Unmarshal(frame->payload, reply)) control.replies.push_back(std::move(reply));
  } else if (frame->number == proto::MSG_CARRIER_DIAL_REPLY) {
    if (auto answer = ParseDialAnswer(*frame)) control.carrierReplies.push_back(std::move(*answer));
  }
  // Waiters wake even for frames of other numbers or that failed to decode, and recheck their own
  // conditions.
  cv_.notify_all();
}

asio::awaitable<void> AgentServer::ServeControl(std::shared_ptr<Peer> peer, std::string service) {
  auto first = co_await peer->Read();
  if (first.ec) co_return;
  auto answered = Register(first.data, service, peer->request());
  if (!answered) co_return;
  co_await peer->WriteControl(proto::MSG_REGISTER_REPLY, Encode(answered->reply));
  // Recorded and published once the reply is out: a test that sees the registration can dial,
  // and a dial never writes alongside the reply.
  auto control = std::make_shared<Control>();
  control->peer = peer;
  {
    std::lock_guard lock(m_);
    registrations_.push_back(std::move(answered->registration));
    // Only a successful registration replaces the service's control, so a refused reconnect leaves
    // the previous one in place for Dial and SendControl.
    if (answered->reply.Success) controls_[service] = control;
    cv_.notify_all();
  }
  if (!answered->reply.Success) {
    // A refused connection is held until its next read returns, rather than being closed from this
    // side.
    co_await peer->Read();
    co_return;
  }
  // deaf is checked after each recorded frame, so the awaited frame is taken before reading
  // pauses; reading then resumes within 50 ms of the flag clearing.
  auto deaf = [&] {
    std::lock_guard lock(m_);
    return control->deaf;
  };
  while (true) {
    auto received = co_await peer->Read();
    if (received.ec) break;
    Record(received.data, service, *control);
    while (deaf()) co_await peer->Sleep(50ms);
  }
  // Marking closed wakes Dial and CarrierDial waits so they end without their timeout, and makes
  // ControlOpen false.
  std::lock_guard lock(m_);
  control->closed = true;
  cv_.notify_all();
}

asio::awaitable<void> AgentServer::ServeData(std::shared_ptr<Peer> peer, std::string id) {
  auto first = co_await peer->Read();
  if (first.ec) co_return;
  auto frame = ParseFrame(first.data);
  proto::TargetRegistrationRequest request;
  // Same credential check as registration, for MSG_TARGET_REGISTER; the connection is published
  // under its id only after an accepted reply is written.
  if (!frame || frame->number != proto::MSG_TARGET_REGISTER || secsh::Unmarshal(frame->payload, request)) co_return;
  bool accepted = request.ClientID == kClientID && request.ClientSecret == kClientSecret;
  proto::TargetRegistrationReply reply{proto::DialVersion, accepted, accepted ? "" : "invalid client credentials"};
  co_await peer->WriteControl(proto::MSG_TARGET_REGISTER_REPLY, Encode(reply));
  if (!accepted) co_return;
  auto data = std::make_shared<DataConnection>(peer, request);
  {
    std::lock_guard lock(m_);
    data_[id] = data;
    cv_.notify_all();
  }
  co_await data->ReadLoop();
}

asio::awaitable<void> AgentServer::ServeFileTransfer(std::shared_ptr<Peer> peer, std::string path) {
  if (path.starts_with("filedownload/")) {
    co_await files_->Receive(std::move(peer), std::move(path));
    co_return;
  }
  // An upload has no registration of its own, so it gets an empty request and is published under
  // its full path, where the file exchange's Data(path) callback finds it.
  auto upload = std::make_shared<DataConnection>(peer, proto::TargetRegistrationRequest{});
  {
    std::lock_guard lock(m_);
    data_[path] = upload;
    cv_.notify_all();
  }
  co_await upload->ReadLoop();
}

std::shared_ptr<AgentServer::Control> AgentServer::CurrentControl(const std::string& service,
                                                                 std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  // Waits only until the service has some control, which may already be closed.
  cv_.wait_for(lock, timeout, [&] { return controls_.count(service) > 0; });
  auto it = controls_.find(service);
  return it == controls_.end() ? nullptr : it->second;
}

bool AgentServer::ControlOpen(const std::string& service) const {
  std::lock_guard lock(m_);
  auto it = controls_.find(service);
  // A service that never registered counts as not open.
  return it != controls_.end() && !it->second->closed;
}

void AgentServer::StopReadingControl(const std::string& service) {
  // Waits up to 20 seconds for a control; with none, the flag is not set and the call does
  // nothing.
  auto control = CurrentControl(service, 20s);
  std::lock_guard lock(m_);
  if (control) control->deaf = true;
}

void AgentServer::ResumeReadingControl(const std::string& service) {
  auto control = CurrentControl(service, 20s);
  std::lock_guard lock(m_);
  if (control) control->deaf = false;
}

bool AgentServer::SendControl(const std::string& service, std::uint8_t number,
                              const std::vector<std::uint8_t>& payload) {
  auto control = CurrentControl(service, 20s);
  if (!control) return false;
  std::lock_guard lock(control->writeM);
  // writeM keeps this frame from interleaving with a dial or another sender on the same
  // connection; a truthy OnServer result is taken as a failed write.
  return !OnServer(*control->peer, control->peer->WriteControl(number, payload));
}

std::optional<proto::DialReply> AgentServer::Dial(const std::string& service, const std::string& id,
                                                  const std::string& network, const std::string& address,
                                                  std::chrono::milliseconds timeout) {
  auto control = CurrentControl(service, timeout);
  if (!control) return std::nullopt;
  {
    std::lock_guard lock(control->writeM);
    auto request = Encode(proto::DialRequest{proto::DialVersion, id, network, address});
    // A failed write returns at once instead of waiting out the timeout.
    if (OnServer(*control->peer, control->peer->WriteControl(proto::MSG_DIAL, request))) return std::nullopt;
  }
  std::unique_lock lock(m_);
  std::optional<proto::DialReply> found;
  // The predicate runs under m_ before the first wait and on each wake, so a reply recorded right
  // after the write is still found; the match is erased so it is consumed once, and replies for
  // other ids stay.
  cv_.wait_for(lock, timeout, [&] {
    auto& replies = control->replies;
    auto it = std::find_if(replies.begin(), replies.end(), [&](const auto& reply) { return reply.ID == id; });
    if (it != replies.end()) {
      found = std::move(*it);
      replies.erase(it);
    }
    return found.has_value() || control->closed;
  });
  return found;
}

std::optional<CarrierDialAnswer> AgentServer::CarrierDial(const std::string& service,
                                                         const proto::CarrierDialRequest& request,
                                                         std::chrono::milliseconds timeout) {
  auto control = CurrentControl(service, timeout);
  if (!control) return std::nullopt;
  {
    std::lock_guard lock(control->writeM);
    auto payload = Encode(request);
    if (OnServer(*control->peer, control->peer->WriteControl(proto::MSG_CARRIER_DIAL, payload))) return std::nullopt;
  }
  std::unique_lock lock(m_);
  std::optional<CarrierDialAnswer> found;
  cv_.wait_for(lock, timeout, [&] {
    // A plain MSG_DIAL_REPLY with the same ID is reported under that message number, with its
    // status and false, and takes precedence over a carrier reply.
    auto& failed = control->replies;
    auto f = std::find_if(failed.begin(), failed.end(), [&](const auto& reply) { return reply.ID == request.ID; });
    if (f != failed.end()) {
      found = CarrierDialAnswer{proto::MSG_DIAL_REPLY, f->ID, f->Status, false};
      failed.erase(f);
    }
    auto& done = control->carrierReplies;
    auto d = std::find_if(done.begin(), done.end(), [&](const auto& reply) { return reply.ID == request.ID; });
    if (!found && d != done.end()) {
      found = std::move(*d);
      done.erase(d);
    }
    return found.has_value() || control->closed;
  });
  return found;
}

std::shared_ptr<DataConnection> AgentServer::Data(const std::string& id, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  // Waits up to the timeout, 10 seconds by default, for a connection published under id.
  cv_.wait_for(lock, timeout, [&] { return data_.count(id) > 0; });
  auto it = data_.find(id);
  return it == data_.end() ? nullptr : it->second;
}

void AgentServer::DropControlConnections(std::uint16_t code) {
  // Collected under m_ and closed after releasing it, since the serving coroutines take m_ too; a
  // control registered meanwhile is not closed.
  std::vector<std::shared_ptr<Control>> open;
  {
    std::lock_guard lock(m_);
    for (const auto& [service, control] : controls_) {
      if (!control->closed) open.push_back(control);
    }
  }
  for (const auto& control : open) {
    std::lock_guard lock(control->writeM);
    OnServer(*control->peer, control->peer->Close(code));
  }
}

void AgentServer::Forget() {
  std::map<std::string, std::shared_ptr<DataConnection>> data;
  {
    std::lock_guard lock(m_);
    data.swap(data_);
  }
  ws_.ForgetRequests();
  // With nothing to release no executor is needed; it is taken from one of the connections.
  if (data.empty()) return;
  // Let go of on the server's thread, where the connections' streams live.
  auto ex = data.begin()->second->Executor();
  asio::post(ex, asio::use_future([data = std::move(data)]() mutable { data.clear(); })).get();
}

}  // namespace devserver
