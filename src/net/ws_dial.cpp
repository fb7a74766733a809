/*
 * Opens WebSocket connections over TLS to wss URLs, with one time limit over the whole opening.
 * WsDialer::New builds a single SSL_CTX from the settings and fills in the resolver and time-limit
 * defaults. DialWebSocket checks the URL and headers, then runs Dial on a strand. Dial arms a
 * timer over a shared Attempt and awaits Open, which goes through proxy choice, name lookup, TCP
 * connect, proxy CONNECT, the TLS handshake and the HTTP upgrade. If the timer fires first, it
 * closes whatever the Attempt holds, and Dial reports the resulting failure as a time-out.
 */
#include "net/ws_dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream_base.hpp>
#include <boost/url/parse.hpp>
#include <charconv>

#include "logging/logging.hpp"
#include "net/http_connect.hpp"
#include "net/http_target.hpp"
#include "net/proxy_env.hpp"
#include "net/runtime.hpp"
#include "net/set_cookie.hpp"
#include "net/shared_resolver.hpp"
#include "net/tls_session_cache.hpp"
#include "textfmt/textfmt.hpp"
#include "tlsbase/host_name.hpp"
#include "tlsbase/openssl_error.hpp"
#include "tlsbase/trust_anchors.hpp"

namespace net {
namespace {

namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Used by WsDialer::New when the settings carry a zero or negative limit.
constexpr auto kDefaultHandshakeTimeout = std::chrono::seconds(10);

// An empty connection paired with the error, the shape of every early return below.
errors::Result<WsConnection> Fail(errors::Error err) { return {{}, std::move(err)}; }

errors::Result<HttpTarget> ParseWsUrl(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {{}, textfmt::Errorf("invalid WebSocket URL %q", url)};
  HttpTarget t = ParseHttpTarget(*parsed);
  if (t.scheme != "wss") return {{}, textfmt::Errorf("unsupported WebSocket URL scheme %q", t.scheme)};
  if (t.host.empty()) return {{}, textfmt::Errorf("no host in WebSocket URL %q", url)};
  return {std::move(t), {}};
}

// Prefers the certificate verification result, because a rejected chain surfaces from the
// handshake only as a general error code; otherwise it uses that code's message.
std::string TlsFailure(SSL* ssl, const error_code& ec) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return textfmt::Sprintf("certificate verify failed: %s", X509_verify_cert_error_string(verify));
  return ec.message();
}

// What the time limit cuts: whichever of these the opening has got to. The name lookup ends
// by the same limit on its own.
struct Attempt {
  // The socket and the timer are bound to the same strand, so the timer's Cut never runs at the
  // same moment as a step of Open.
  explicit Attempt(const asio::any_io_executor& strand) : socket(strand), timer(strand) {}

  // Sets timedOut first so that Open's check after the lookup sees it. Closing the bare socket
  // stops the connect or proxy steps. Once the socket has been moved into the WsStream, only the
  // TLS abort reaches the connection.
  void Cut() {
    timedOut = true;
    error_code ignored;
    socket.close(ignored);
    if (ws) ws->next_layer().Abort();
  }

  tcp::socket socket;
  std::unique_ptr<WsStream> ws;
  asio::steady_timer timer;
  // Read by Open after the lookup and by Dial when the opening ends.
  bool timedOut = false;
};

// Each step returns early with its own message. The Attempt holds the socket, and later the
// stream, so that a Cut can reach whichever one is in use.
asio::awaitable<errors::Result<WsConnection>> Open(SSL_CTX* ctx, const WsDialSettings& settings, const HttpTarget& target,
                                                   const std::vector<HttpHeader>& headers, Attempt& attempt) {
  // With a proxy from the environment, the lookup and the TCP connect go to the proxy, while TLS
  // and the upgrade still go to the target.
  auto [proxy, proxyErr] = ProxyFromEnvironment(target.host, target.port);
  if (proxyErr) co_return Fail(proxyErr);
  std::string dialHost = proxy ? proxy->host : target.host;
  std::string dialPort = proxy ? proxy->port : target.port;
  std::string dialAddress = proxy ? proxy->Address() : target.address;

  unsigned short portNumber = 0;
  // The whole text must parse and fit an unsigned short. "80x" fails on the end check, and "70000"
  // fails as out of range.
  auto [portEnd, portErr] = std::from_chars(dialPort.data(), dialPort.data() + dialPort.size(), portNumber);
  if (portErr != std::errc() || portEnd != dialPort.data() + dialPort.size()) {
    co_return Fail(textfmt::Errorf("invalid port %q", dialPort));
  }
  // The lookup gets the full limit, not what is left of it, and Cut cannot stop it; hence the
  // check right after.
  auto [addresses, resolveErr] = co_await settings.resolver->Lookup(dialHost, settings.handshakeTimeout);
  // Dial replaces this message with its time-out message.
  if (attempt.timedOut) co_return Fail(errors::New("cut"));  // reported as the time-out
  if (resolveErr) co_return Fail(textfmt::Errorf("cannot resolve %s: %s", dialHost, resolveErr.Message()));
  // Tries each resolved address in turn, all with the one port number.
  auto [connectErr, endpoint] = co_await asio::async_connect(
      attempt.socket, resolver::WithPort<tcp::endpoint>(addresses, portNumber), asio::as_tuple(asio::use_awaitable));
  if (connectErr) co_return Fail(textfmt::Errorf("cannot connect to %s: %s", dialAddress, connectErr.message()));
  error_code ignored;
  // A failure to set no-delay is ignored; the connection works without it.
  attempt.socket.set_option(tcp::no_delay(true), ignored);
  if (proxy) {
    logging::Debugf("Connecting to %s through proxy %s", target.address, proxy->Address());
    // The CONNECT runs on the same socket, so the TLS handshake below runs end to end with the
    // target rather than the proxy.
    if (auto err = co_await ProxyConnect(attempt.socket, *proxy, target.address)) co_return Fail(err);
  }

  // Each connection gets its own SSL object from the shared context.
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) co_return Fail(textfmt::Errorf("cannot start TLS: %s", tlsbase::TakeOpenSslError()));
  SSL_set_connect_state(ssl.get());
  // Takes the target's host, never the proxy's, for the name check.
  if (auto err = tlsbase::VerifyHostName(ssl.get(), target.host)) co_return Fail(err);
  // Cached sessions are looked up by the target address, so different ports of one host do not
  // share a session.
  if (settings.resumeSessions) OfferCachedSession(ssl.get(), target.address);
  // The socket moves into the stream; from here Cut reaches the connection only through ws.
  attempt.ws = std::make_unique<WsStream>(std::move(attempt.socket), std::move(ssl));
  auto& tls = attempt.ws->next_layer();
  if (auto ec = co_await tls.Handshake()) {
    co_return Fail(textfmt::Errorf("TLS handshake with %s failed: %s", target.address, TlsFailure(tls.native_handle(), ec)));
  }

  // The decorator is kept by the stream, so it holds its own copy of the headers and adds each one
  // to the upgrade request.
  attempt.ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& h : headers) request.insert(h.Name, h.Value);
  }));
  websocket::response_type response;
  auto [upgradeErr] = co_await attempt.ws->async_handshake(response, target.hostHeader, target.path,
                                                           asio::as_tuple(asio::use_awaitable));
  // A refused upgrade still has an HTTP response, so its status and reason go into the message.
  if (upgradeErr == websocket::error::upgrade_declined) {
    co_return Fail(textfmt::Errorf("WebSocket upgrade refused by %s: %d %s", target.address, response.result_int(),
                                   std::string(response.reason())));
  }
  if (upgradeErr) {
    co_return Fail(textfmt::Errorf("WebSocket handshake with %s failed: %s", target.address, upgradeErr.message()));
  }
  WsConnection connection;
  // Keeps the Set-Cookie fields that ParseSetCookie accepts, in response order; fields it rejects
  // are dropped.
  for (const auto& field : response) {
    if (field.name() != http::field::set_cookie) continue;
    if (auto cookie = ParseSetCookie(field.value())) connection.cookies.push_back(std::move(*cookie));
  }
  // Once the stream has moved out, a Cut that runs later finds nothing to close or abort.
  connection.ws = std::move(attempt.ws);
  co_return errors::Result<WsConnection>{std::move(connection), {}};
}

asio::awaitable<errors::Result<WsConnection>> Dial(tlsbase::SslCtxPtr ctx,
                                                   WsDialSettings settings, HttpTarget target,
                                                   std::vector<HttpHeader> headers) {
  // Shared with the timer's handler, so the Attempt outlives Dial if the handler runs after Dial
  // returns.
  auto attempt = std::make_shared<Attempt>(co_await asio::this_coro::executor);
  attempt->timer.expires_after(settings.handshakeTimeout);
  attempt->timer.async_wait([attempt](const error_code& ec) {
    // A cancelled wait arrives with an error code and cuts nothing.
    if (!ec) attempt->Cut();
  });
  auto result = co_await Open(ctx.get(), settings, target, headers, *attempt);
  attempt->timer.cancel();
  // A lookup that ran into the same limit may end just before the timer's cut.
  bool pastLimit = result.err && std::chrono::steady_clock::now() >= attempt->timer.expiry();
  // Either sign yields the time-out message, which replaces the step's own error. Example: with a
  // 10 s limit, the lookup fails with its own time-out at 10 s before the timer's handler has run;
  // timedOut is still false, but now is at or past the expiry.
  if (attempt->timedOut || pastLimit) {
    co_return Fail(textfmt::Errorf("WebSocket handshake with %s timed out after %v", target.address,
                                   settings.handshakeTimeout));
  }
  co_return result;
}

}  // namespace

WsDialer::WsDialer(WsDialSettings settings, tlsbase::SslCtxPtr ctx)
    : settings_(std::move(settings)), ctx_(std::move(ctx)) {}

// The context is built once and shared by every dial. Any failure here means no dialer is made.
errors::Result<std::shared_ptr<WsDialer>> WsDialer::New(WsDialSettings settings) {
  tlsbase::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return {nullptr, textfmt::Errorf("cannot set up TLS: %s", tlsbase::TakeOpenSslError())};
  }
  // No connection of this context accepts renegotiation.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  // With verification on, the PEM text must yield at least one certificate, so an empty text
  // fails. With insecure set, no anchors are loaded.
  if (!settings.insecure && tlsbase::AddPemCertificates(SSL_CTX_get_cert_store(ctx.get()), settings.trustAnchorPem) == 0) {
    return {nullptr, errors::New("no certificate in the trust anchor text")};
  }
  // With no callback, the built-in chain check against the store decides.
  SSL_CTX_set_verify(ctx.get(), settings.insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (settings.resumeSessions) EnableSessionResumption(ctx.get());
  // A null resolver is replaced by the shared one.
  if (!settings.resolver) settings.resolver = SharedResolver();
  if (settings.handshakeTimeout <= std::chrono::steady_clock::duration::zero()) {
    settings.handshakeTimeout = kDefaultHandshakeTimeout;
  }
  return {std::make_shared<WsDialer>(std::move(settings), std::move(ctx)), {}};
}

// A bad URL or bad headers fail before any network work starts.
asio::awaitable<errors::Result<WsConnection>> WsDialer::DialWebSocket(std::string url,
                                                                      std::vector<HttpHeader> headers,
                                                                      asio::any_io_executor strand) const {
  auto [target, err] = ParseWsUrl(url);
  if (err) co_return Fail(err);
  if (auto headerErr = CheckHeaders(headers)) co_return Fail(headerErr);
  // The dial holds its own reference to the context; each connection's SSL holds another.
  SSL_CTX_up_ref(ctx_.get());
  // Wraps the pointer whose count was just raised, so the wrapper releases only the added
  // reference and leaves the dialer's own.
  tlsbase::SslCtxPtr ctx(ctx_.get());
  // A default executor means a fresh strand on net::Io().
  if (!strand) strand = asio::make_strand(Io());
  // Runs the dial on the strand and resumes the caller with its result.
  co_return co_await asio::co_spawn(strand,
                                    Dial(std::move(ctx), settings_, std::move(target), std::move(headers)),
                                    asio::use_awaitable);
}

}  // namespace net
