#include "support/dev_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace devserver {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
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

const testca::TestCA& DevCa() {
  static const testca::TestCA ca("/O=Morvane development/CN=Development CA", [] {
    testca::CertSpec spec;
    spec.key = testca::NewEcKey();
    return spec;
  }());
  return ca;
}

DevServer::DevServer(Options options)
    : tls_(asio::ssl::context::tls_server),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      caPem_((options.ca ? *options.ca : DevCa()).PEM()),
      script_(ReadUntilEnd) {
  testca::Issued cert = ServerCertificate(options);
  std::string chain = cert.PEM(), key = cert.KeyPEM();
  tls_.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  tls_.use_certificate_chain(asio::buffer(chain));
  tls_.use_private_key(asio::buffer(key), asio::ssl::context::pem);
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, Accept(), asio::detached);
  thread_ = std::thread([this] {
    auto guard = asio::make_work_guard(io_);
    io_.run();
  });
}

DevServer::~DevServer() { Stop(); }

void DevServer::Stop() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void DevServer::SetScript(Script script) {
  std::lock_guard lock(m_);
  script_ = std::move(script);
}

void DevServer::SetResponseCookies(std::vector<std::string> values) {
  std::lock_guard lock(m_);
  cookies_ = std::move(values);
}

std::string DevServer::Url(std::string_view path) const {
  return "wss://localhost:" + std::to_string(port_) + std::string(path);
}

std::vector<Request> DevServer::Requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

asio::awaitable<void> DevServer::Accept() {
  while (true) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(io_, Serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> DevServer::Serve(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  auto peer = std::make_shared<Peer>(ServerStream(beast::tcp_stream(std::move(socket)), tls_));
  auto& ws = peer->Ws();
  auto [tlsErr] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                           asio::as_tuple(asio::use_awaitable));
  if (tlsErr) co_return;
  beast::flat_buffer buffer;
  http::request<http::empty_body> upgrade;
  auto [readErr, n] = co_await http::async_read(ws.next_layer(), buffer, upgrade, asio::as_tuple(asio::use_awaitable));
  if (readErr) co_return;

  Request request{std::string(upgrade.target()), {}};
  for (const auto& field : upgrade) request.headers.emplace_back(field.name_string(), field.value());
  Script script;
  std::vector<std::string> cookies;
  {
    std::lock_guard lock(m_);
    requests_.push_back(request);
    script = script_;
    cookies = cookies_;
  }
  peer->SetRequest(std::move(request));
  ws.set_option(websocket::stream_base::decorator([cookies](websocket::response_type& response) {
    for (const auto& c : cookies) response.insert(http::field::set_cookie, c);
  }));
  auto [acceptErr] = co_await ws.async_accept(upgrade, asio::as_tuple(asio::use_awaitable));
  if (acceptErr) co_return;
  co_await script(peer);
}

}  // namespace devserver
