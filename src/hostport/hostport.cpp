/*
 * Splits off an optional prefix, then the port, then rewrites an IP host in canonical text and
 * puts the prefix back in front.
 */
#include "hostport/hostport.hpp"

#include <algorithm>

#include "hostport/ip.hpp"

namespace hostport {
namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view WithoutBrackets(std::string_view host) {
  if (host.size() >= 3 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

Prefixed ParseExtenderPrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return {"", std::string(text)};
  std::string_view first = text.substr(0, slash);
  // A colon before the first slash means the slash belongs to the host or port, not to a prefix:
  // "a:b/c" keeps no prefix.
  if (first.empty() || first.find(':') != std::string_view::npos) return {"", std::string(text)};
  return {std::string(first), std::string(text.substr(slash + 1))};
}

HostPort Parse(std::string_view text) {
  Prefixed split = ParseExtenderPrefix(text);
  std::string_view rest = split.rest;

  HostPort result;
  auto colon = rest.rfind(':');
  bool hasPort = colon != std::string_view::npos && AllDigits(rest.substr(colon + 1));
  // "[::1]:443" is no IP with its brackets, so it splits into ::1 and 443; "fe80::1:80" parses as
  // a whole address, so it stays one host with no port.
  if (hasPort && !ParseIP(rest)) {
    result.host = WithoutBrackets(rest.substr(0, colon));
    result.port = rest.substr(colon + 1);
  } else {
    result.host = WithoutBrackets(rest);
  }

  if (auto ip = ParseIP(result.host)) result.host = ip->String();
  if (!split.prefix.empty()) result.host = split.prefix + "/" + result.host;
  return result;
}

}  // namespace hostport
