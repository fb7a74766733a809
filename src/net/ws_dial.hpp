#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "net/https_request.hpp"
#include "net/ws_stream.hpp"
#include "resolver/resolver.hpp"
#include "tlsbase/openssl_ptr.hpp"

namespace net {

struct WsDialSettings {
  // PEM text of the only certificates the server's chain may end in.
  std::string trustAnchorPem;
  // Skips the verification of the server's certificate and name.
  bool insecure = false;
  // One limit for the whole opening: name lookup, TCP connect, proxy CONNECT, TLS, upgrade.
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(10);
  // Later connections to a server resume the TLS session of an earlier one.
  bool resumeSessions = true;
  // Looks up the server's (or the proxy's) name; none: the shared one.
  std::shared_ptr<resolver::Resolver> resolver = nullptr;
};

struct WsConnection {
  std::unique_ptr<WsStream> ws;
  // Set-Cookie of the upgrade response, name and value only, in order.
  std::vector<HttpCookie> cookies;
};

// The WebSocket client settings shared by the connections of one client: TLS 1.2 at least, SNI,
// the server's name checked against its certificate, the HTTP proxy of the environment.
class WsDialer {
 public:
  static errors::Result<std::shared_ptr<WsDialer>> New(WsDialSettings settings);

  // Opens wss://host[:port]/path with the extra request headers (such as the session cookie).
  // The connection runs on `strand`, or on a strand of its own on net::Io() without one; a
  // connection that serves one relay shares the relay's, so its messages need no hop.
  boost::asio::awaitable<errors::Result<WsConnection>> DialWebSocket(std::string url, std::vector<HttpHeader> headers,
                                                                     boost::asio::any_io_executor strand = {}) const;

  WsDialer(WsDialSettings settings, tlsbase::SslCtxPtr ctx);

 private:
  WsDialSettings settings_;
  tlsbase::SslCtxPtr ctx_;
};

}  // namespace net
