#include "support/dev_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

#include "support/dev_upgrade.hpp"

namespace devserver {

using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> ReadUntilEnd(std::shared_ptr<Peer> peer) {
  while (true) {
    auto received = co_await peer->Read();
    if (received.ec) co_return;
  }
}

testca::Issued ServerCertificate(const Options& options) {
  testca::CertSpec spec;
  spec.subject = "/O=Morvane development/CN=" + options.certNames.front();
  for (const auto& name : options.certNames) {
    boost::system::error_code ec;
    asio::ip::make_address(name, ec);
    (ec ? spec.dnsNames : spec.ipAddresses).push_back(name);
  }
  spec.key = testca::NewEcKey();
  return (options.ca ? *options.ca : DevCa()).Issue(spec);
}

}  // namespace

// Declaration order matters: acceptor is built from io and bound before port reads its local port.
struct DevServer::Serving {
  explicit Serving(const Options& options);
  asio::awaitable<void> Accept();
  asio::awaitable<void> Serve(tcp::socket socket);

  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string caPem;
  unsigned short port = 0;
  mutable std::mutex m;
  Script script = ReadUntilEnd;
  std::vector<std::string> cookies;
  std::vector<Request> requests;
  std::thread thread;
};

// Built once on first use; the static's initialization is thread-safe, so every server without its
// own CA shares this one.
const testca::TestCA& DevCa() {
  static const testca::TestCA ca("/O=Morvane development/CN=Development CA", [] {
    testca::CertSpec spec;
    spec.key = testca::NewEcKey();
    return spec;
  }());
  return ca;
}

DevServer::Serving::Serving(const Options& options)
    : caPem((options.ca ? *options.ca : DevCa()).PEM()), port(acceptor.local_endpoint().port()) {
  testca::Issued cert = ServerCertificate(options);
  std::string chain = cert.PEM(), key = cert.KeyPEM();
  // Disables SSLv2, SSLv3, TLS 1.0 and TLS 1.1, leaving TLS 1.2 and later.
  tls.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1);
  tls.use_certificate_chain(asio::buffer(chain));
  tls.use_private_key(asio::buffer(key), asio::ssl::context::pem);
}

asio::awaitable<void> DevServer::Serving::Accept() {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(io, Serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> DevServer::Serving::Serve(tcp::socket socket) {
  Script current;
  // The snapshot is taken before the WebSocket accept, so a SetScript made afterwards affects only
  // later connections.
  auto peer = co_await Upgrade(std::move(socket), tls, [&](const Request& request) {
    std::lock_guard lock(m);
    requests.push_back(request);
    current = script;
    return cookies;
  });
  // Runs only when the upgrade succeeded; the script gets the shared Peer and may keep it beyond
  // this coroutine.
  if (peer) co_await current(peer);
}

DevServer::DevServer(Options options) : serving_(std::make_unique<Serving>(options)) {
  asio::co_spawn(serving_->io, serving_->Accept(), asio::detached);
  // The raw pointer stays valid because the destructor stops and joins this thread before serving_
  // is freed.
  serving_->thread = std::thread([s = serving_.get()] {
    auto guard = asio::make_work_guard(s->io);
    s->io.run();
  });
}

DevServer::~DevServer() { Stop(); }

// Safe to call again: the joinable check skips the join once the thread has been joined.
void DevServer::Stop() {
  serving_->io.stop();
  if (serving_->thread.joinable()) serving_->thread.join();
}

void DevServer::SetScript(Script script) {
  std::lock_guard lock(serving_->m);
  serving_->script = std::move(script);
}

void DevServer::SetResponseCookies(std::vector<std::string> values) {
  std::lock_guard lock(serving_->m);
  serving_->cookies = std::move(values);
}

unsigned short DevServer::Port() const { return serving_->port; }

std::string DevServer::Url(std::string_view path) const {
  return "wss://localhost:" + std::to_string(serving_->port) + std::string(path);
}

std::string DevServer::CaPem() const { return serving_->caPem; }

std::vector<Request> DevServer::Requests() const {
  std::lock_guard lock(serving_->m);
  return serving_->requests;
}

// Later connections' requests are still recorded.
void DevServer::ForgetRequests() {
  std::lock_guard lock(serving_->m);
  serving_->requests = {};
}

}  // namespace devserver
