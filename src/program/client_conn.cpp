/*
 * Each clientConn runs one session with the server. It takes part in the process's certificate
 * request, registers through connectToServer, writes any issued certificate, and then runs the
 * client until it disconnects, keeping the session cookie for the next Run. Mutex m guards csr,
 * client and cookie, because Fail, StatusUpdate and the cookie accessors may be called while Run
 * is suspended. The factory gives every connection the same base parameters and register-only
 * flag.
 */
#include "program/client_conn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "extender/status_message.hpp"
#include "extenderutil/cert_context.hpp"
#include "logging/logging.hpp"
#include "logging/sink.hpp"
#include "metrics/registry.hpp"
#include "net/runtime.hpp"
#include "program/connect_to_server.hpp"
#include "program/start_report.hpp"

namespace program {
namespace {

// Marks the service's connection to the instance as up in the metrics until End() or the end of
// the run, however it ends.
class ControlConnectionUp {
 public:
  ControlConnectionUp(std::string_view service, std::string_view instance) : service_(service), instance_(instance) {
    metrics::Process().SetControlConnection(service_, instance_, true);
  }
  ~ControlConnectionUp() { End(); }
  ControlConnectionUp(const ControlConnectionUp&) = delete;
  ControlConnectionUp& operator=(const ControlConnectionUp&) = delete;

  // Runs only once, so the destructor after an explicit End does not report the connection down a
  // second time.
  void End() {
    if (ended_) return;
    ended_ = true;
    metrics::Process().SetControlConnection(service_, instance_, false);
  }

 private:
  std::string service_;
  std::string instance_;
  bool ended_ = false;
};

}  // namespace

std::shared_ptr<extenderutil::ClientConnection> clientConnFactory::NewClientConnection(
    const std::string& serviceIdentifier, std::optional<haresolver::Cookie> cookie) {
  return std::make_shared<clientConn>(serviceIdentifier, std::move(cookie), params, registerOnly);
}

boost::asio::awaitable<errors::Error> clientConn::Run() {
  bool carriesRequest;
  {
    std::lock_guard lock(m);
    // A request left from an earlier failed Run is sent again without waiting on GetCSR.
    carriesRequest = !csr.empty();
  }
  std::string request;
  // Only one connection of the process gets the pending request; the others wait here until
  // its certificate has been written, and then connect without one.
  auto certs = extenderutil::GetCertContext();
  // Without a published context, no request is fetched.
  if (!carriesRequest && certs) request = co_await certs->GetCSR();

  extender::ClientParameters connectParams;
  {
    std::lock_guard lock(m);
    // An empty answer keeps whatever csr already holds.
    if (!request.empty()) csr = std::move(request);
    connectParams = params;
    connectParams.ServiceIdentifier = serviceIdentifier;
    connectParams.Cookie = cookie;
    // Copied under the lock, so the connect itself runs without holding m.
    connectParams.CSR = csr;
  }

  auto [registered, err] = co_await connectToServer(std::move(connectParams));
  // On failure csr stays set, so the next Run sends it again and Fail treats it as pending.
  if (err) co_return err;

  bool requested;
  {
    std::lock_guard lock(m);
    client = registered;
    // True when this connection sent a request.
    requested = !csr.empty();
  }
  if (requested) {
    auto issued = registered->GetExtenderEECertificate();
    // Missing certificate or CA text ends the process.
    if (issued.cert.empty()) logging::Fatalf("No certificate for client");
    if (issued.ca.empty()) logging::Fatalf("No CA for client");
    logging::Infof("Received tls certificate");
    {
      std::lock_guard lock(m);
      // Cleared before the write, so Fail no longer sees a pending request.
      csr.clear();
    }
    co_await certs->WriteCertificate(std::move(issued.cert), std::move(issued.ca));
  }
  if (registerOnly) {
    // Register mode exits right after registration and any certificate write, before the start
    // report.
    logging::ExitProcess(0);
  }

  // The metric is up during the start report and the run; the destructor also covers an exception
  // thrown by either.
  ControlConnectionUp up(params.Protocol, serviceIdentifier);
  co_await reportStart(registered);
  co_await registered->Run();
  up.End();
  logging::Infof("Disconnected from Morvane %s", params.Protocol);

  // The next run goes to the same instance with the cookie this one ended with.
  std::lock_guard lock(m);
  // The cookie is read from the client before the client is released.
  cookie = registered->GetSessionCookie();
  client.reset();
  co_return errors::Error{};
}

boost::asio::awaitable<void> clientConn::reportStart(std::shared_ptr<extender::Client> registered) {
  // Looks for the upgrade markers on disk and removes the one it finds.
  auto [kind, text] = co_await net::OnBlockingPool([] { return startReport(std::chrono::system_clock::now()); });
  co_await extender::SendStatusMessage(std::move(registered), std::move(text), kind);
}

void clientConn::Fail() {
  std::shared_ptr<extender::Client> running;
  bool requestPending;
  {
    std::lock_guard lock(m);
    requestPending = !csr.empty();
    running = client;
  }
  // A request still pending when the connection fails ends the process.
  if (requestPending) logging::Fatalf("Certificate request failed terminally");
  if (!running) return;
  // The close runs detached on net::Io(), so Fail returns without waiting for it.
  boost::asio::co_spawn(
      net::Io(), [running]() -> boost::asio::awaitable<void> { co_await running->Close(); }, boost::asio::detached);
}

boost::asio::awaitable<void> clientConn::StatusUpdate(std::string text) {
  std::shared_ptr<extender::Client> running;
  {
    std::lock_guard lock(m);
    running = client;
  }
  // Without a running client, the update is dropped.
  if (running) co_await extender::StatusUpdate(std::move(running), std::move(text));
}

std::optional<haresolver::Cookie> clientConn::GetSessionCookie() {
  std::lock_guard lock(m);
  // A live client's cookie takes precedence over the stored one.
  return client ? client->GetSessionCookie() : cookie;
}

void clientConn::SetSessionCookie(std::optional<haresolver::Cookie> c) {
  std::lock_guard lock(m);
  cookie = std::move(c);
  // Also passed on to a running client, so both stay equal.
  if (client) client->SetSessionCookie(cookie);
}

}  // namespace program
