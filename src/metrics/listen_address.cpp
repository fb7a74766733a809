/*
 * Turns the listener setting into a TCP endpoint. Text made only of digits is a port alone;
 * anything else is split by hostport::Parse. The port must be decimal and within 0 to 65535, and
 * the host must be a literal IP address.
 */
#include "metrics/listen_address.hpp"

#include <algorithm>
#include <charconv>

#include "hostport/hostport.hpp"
#include "textfmt/textfmt.hpp"

namespace metrics {

errors::Result<boost::asio::ip::tcp::endpoint> ParseListenAddress(std::string_view text) {
  auto refuse = [text] {
    return errors::Result<boost::asio::ip::tcp::endpoint>{
        textfmt::Errorf("%q is not an IP address and port (host:port, [v6]:port or a port alone)", text)};
  };
  bool portOnly = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  hostport::HostPort parsed = portOnly ? hostport::HostPort{"", std::string(text)} : hostport::Parse(text);
  unsigned short port = 0;
  const char* end = parsed.port.data() + parsed.port.size();
  // Parsing into unsigned short fails for "70000" with an out-of-range error. A stop short of the
  // end catches trailing text, as in "80x".
  auto [stop, ec] = std::from_chars(parsed.port.data(), end, port);
  if (parsed.port.empty() || ec != std::errc() || stop != end) return refuse();
  // An empty host, as in ":9464", means 127.0.0.1.
  if (parsed.host.empty()) return boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port);
  // A host name would need a lookup at start; the operator can write the address it stands for.
  boost::system::error_code bad;
  auto address = boost::asio::ip::make_address(parsed.host, bad);
  if (bad) return refuse();
  return boost::asio::ip::tcp::endpoint(address, port);
}

}  // namespace metrics
