/*
 * Formats a host and port as text for connecting and for messages, with IPv6 literals in brackets
 * so the port's colon stays unambiguous.
 */
#pragma once

#include <string>
#include <string_view>

namespace net {

// "host:port", with brackets around an IPv6 host.
inline std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Any colon marks the host as IPv6; for example, "::1" and "80" give "[::1]:80".
  bool v6 = host.find(':') != std::string_view::npos;
  std::string text;
  // The three extra bytes are the two brackets and the colon.
  text.reserve(host.size() + port.size() + 3);
  if (v6) text += '[';
  text += host;
  if (v6) text += ']';
  text += ':';
  text += port;
  return text;
}

// "192.0.2.1:22" or "[2001:db8::1]:22".
template <class Endpoint>
std::string EndpointText(const Endpoint& endpoint) {
  return JoinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
}

}  // namespace net
