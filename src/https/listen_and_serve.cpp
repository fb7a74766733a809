/*
 * Prepares the TLS settings on the blocking pool, opens a listening socket and serves until the
 * server stops. An expiry watcher shuts the server down when the certificate runs out.
 */
#include "https/listen_and_serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "hostport/hostport.hpp"
#include "https/cipher_suites.hpp"
#include "https/expiry_watcher.hpp"
#include "https/server_settings.hpp"
#include "httpserver/server.hpp"
#include "net/runtime.hpp"
#include "net/shared_resolver.hpp"
#include "net/strand.hpp"
#include "resolver/resolver.hpp"
#include "textfmt/textfmt.hpp"

namespace https {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

errors::Error ListenError(const std::string& address, std::string_view reason) {
  return textfmt::Errorf("listen tcp %s: %s", address, reason);
}

// Opens the acceptor listening on the address; an empty host means every interface.
asio::awaitable<errors::Error> Listen(tcp::acceptor& acceptor, std::string address) {
  auto parts = hostport::Parse(address);
  unsigned short port = 0;
  auto [end, portErr] = std::from_chars(parts.port.data(), parts.port.data() + parts.port.size(), port);
  // Ports past 65535 overflow unsigned short and fail here, as does a missing port, so a bare
  // "host" cannot listen.
  if (parts.port.empty() || portErr != std::errc() || end != parts.port.data() + parts.port.size()) {
    co_return ListenError(address, "invalid port");
  }
  std::vector<tcp::endpoint> candidates;
  if (parts.host.empty()) {
    // IPv6 comes first so that one dual-stack socket covers both families; the IPv4 endpoint is
    // used only if that attempt fails.
    candidates = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
  } else {
    auto [addresses, lookupErr] = co_await net::SharedResolver()->Lookup(parts.host);
    if (lookupErr) co_return ListenError(address, lookupErr.Message());
    candidates = resolver::WithPort<tcp::endpoint>(addresses, port);
  }
  // Starts as host_not_found so that an empty candidate list still yields an error.
  boost::system::error_code ec = asio::error::host_not_found;
  boost::system::error_code ignored;
  for (const auto& endpoint : candidates) {
    // Each attempt starts from a closed acceptor, undoing a half-opened earlier one.
    acceptor.close(ignored);
    ec = {};
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Every interface, IPv4 ones included, from one IPv6 socket.
    if (!ec && parts.host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return errors::Error();
  }
  acceptor.close(ignored);
  // Only the last candidate's error is reported.
  co_return ListenError(address, ec.message());
}

}  // namespace

asio::awaitable<errors::Error> ListenAndServeTLS(std::string address, std::string certFile, std::string keyFile,
                                                 httpserver::Handler handler, httpserver::Limits limits) {
  auto executor = co_await asio::this_coro::executor;
  // Captures by reference; the coroutine frame keeps the arguments alive across the await.
  auto prepare = [&] { return PrepareServerSettings(address, certFile, keyFile); };
  auto [settings, err] = co_await net::OnBlockingPool(prepare);
  if (err) co_return err;

  auto strand = net::NewStrand(executor);
  auto server = std::make_shared<httpserver::Server>(strand, std::move(handler), settings.tls, limits);
  auto watcher = std::make_shared<ExpiryWatcher>(executor, [server] { server->Shutdown(); });
  // A certificate that expired after the check gives a non-positive wait and fires at once.
  watcher->Start(settings.notAfter - std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));

  errors::Error serveErr;
  // Refused before listening; the watcher is still stopped below.
  if (!AllowsHttp2(settings.cipherSuites)) {
    serveErr = errors::New(
        "HTTP/2 needs TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 or TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 in "
        "tls.cipherSuites");
  } else {
    tcp::acceptor acceptor(strand);
    serveErr = co_await Listen(acceptor, address);
    if (!serveErr) {
      auto serving = server->Serve(std::move(acceptor));
      // Suspends here until Serve completes on the server's strand.
      serveErr = co_await asio::co_spawn(strand, std::move(serving), asio::use_awaitable);
    }
  }
  watcher->Stop();
  // The watcher sets its flag before calling Shutdown, so a serve ended by expiry reports the
  // expiry in place of its own error.
  if (watcher->Expired()) {
    co_return textfmt::Errorf("certificate '%s' has expired %v, https server closed", certFile, settings.notAfterText);
  }
  co_return serveErr;
}

}  // namespace https
