#pragma once

#include <string>
#include <string_view>

// Host-and-port texts of targets: "[prefix/]host[:port]", where host may be a name, an IPv4
// address, or an IPv6 address with or without brackets.
namespace hostport {

struct HostPort {
  std::string host;  // with the prefix and its slash in front when there is one
  std::string port;  // empty when the text has none
};

struct Prefixed {
  std::string prefix;  // empty when the text has none
  std::string rest;    // the whole text when there is no prefix
};

// The prefix is the text before the first slash when it is not empty and holds no colon.
Prefixed ParseExtenderPrefix(std::string_view text);

// Never fails. The port is the digits after the last colon, unless the whole text is an IP
// address (fe80::1 stays a host). IP hosts come back in their canonical text.
HostPort Parse(std::string_view text);

}  // namespace hostport
