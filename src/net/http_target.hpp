#pragma once

#include <boost/url/url_view.hpp>
#include <string>
#include <vector>

#include "errors/error.hpp"

// Where a request URL points and the checks on a request's own header fields: one reading for
// the HTTPS helper and the WebSocket dial alike.
namespace net {

struct HttpHeader {
  std::string Name;
  std::string Value;
};

struct HttpTarget {
  std::string scheme;      // in lower case
  std::string host;        // without brackets; empty when the URL names none
  std::string port;        // the URL's, else 443 for https and wss, 80 for the rest
  std::string address;     // host:port to connect to and to name in messages, IPv6 in brackets
  std::string hostHeader;  // host and port as the URL writes them
  std::string path;        // path and query; "/" when the URL has no path
};

HttpTarget ParseHttpTarget(const boost::urls::url_view& url);

// Names must be HTTP tokens; values must not hold CR, LF or NUL, which would start a new line.
// Neither may be longer than kMaxFieldBytes, the most that Beast's fields hold (it throws past it).
inline constexpr std::size_t kMaxFieldBytes = 65533;
errors::Error CheckHeaders(const std::vector<HttpHeader>& headers);

}  // namespace net
