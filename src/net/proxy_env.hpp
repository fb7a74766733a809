#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

// The HTTP proxy for outgoing WebSocket connections, from HTTPS_PROXY, https_proxy, HTTP_PROXY
// or http_proxy (the first one set), unless NO_PROXY or no_proxy names the target.
namespace net {

struct HttpProxy {
  std::string host;  // without brackets for IPv6
  std::string port;
  // "Basic ..." when the proxy URL carries user information; a secret, never logged.
  std::string authorization;

  // host:port, for log lines and errors.
  std::string Address() const;
};

// The proxy for host:port, none for a direct connection, or an error for a proxy setting that
// cannot be used.
errors::Result<std::optional<HttpProxy>> ProxyFromEnvironment(std::string_view host, std::string_view port);

// True when the comma-separated NO_PROXY list exempts host:port: "*", an exact host, a domain
// with or without a leading dot (itself and its subdomains), an IP address, a CIDR network, each
// optionally with ":port".
bool NoProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

// Reads a proxy URL; one without a scheme is taken as http://.
errors::Result<HttpProxy> ParseProxyUrl(std::string_view text);

}  // namespace net
