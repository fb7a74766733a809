/*
 * Works out where a parsed URL points and checks caller-supplied header fields before they are put
 * into a Beast message.
 */
#include "net/http_target.hpp"

#include <cctype>
#include <string_view>

#include "net/endpoint_text.hpp"
#include "net/http_token.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace net {
HttpTarget ParseHttpTarget(const boost::urls::url_view& url) {
  HttpTarget t;
  t.scheme = url.scheme();
  // The scheme is lowered so the https and wss tests below match any case.
  for (auto& c : t.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool v6 = url.host_type() == boost::urls::host_type::ipv6;
  t.host = v6 ? url.host_ipv6_address().to_string() : std::string(url.host_address());
  bool tls = t.scheme == "https" || t.scheme == "wss";
  t.port = url.has_port() ? std::string(url.port()) : (tls ? "443" : "80");
  t.address = JoinHostPort(t.host, t.port);
  // The Host value keeps the URL's own spelling, brackets and explicit port included.
  t.hostHeader = url.encoded_host_and_port();
  t.path = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) t.path += "?" + std::string(url.encoded_query());
  return t;
}

errors::Error CheckHeaders(const std::vector<HttpHeader>& headers) {
  for (const auto& h : headers) {
    // Length is checked before the token test; only this message clips the name, since any later
    // one sees a name within the limit.
    if (h.Name.size() > kMaxFieldBytes || h.Value.size() > kMaxFieldBytes) {
      return textfmt::Errorf("header field %q longer than %d bytes", textfmt::Clip(h.Name), kMaxFieldBytes);
    }
    if (!IsHttpToken(h.Name)) return textfmt::Errorf("invalid header field name %q", h.Name);
    // The explicit length of 3 keeps the NUL, which a plain literal would end at.
    if (h.Value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return textfmt::Errorf("invalid header field value for %q", h.Name);
    }
  }
  return {};
}

}  // namespace net
