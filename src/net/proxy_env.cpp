/*
 * Chooses the HTTP proxy for a host and port from the environment. ProxyFromEnvironment takes the
 * first non-empty proxy variable and returns no proxy when the NO_PROXY list exempts the target;
 * otherwise it parses the setting with ParseProxyUrl. NoProxyMatches lowercases and trims each
 * comma-separated entry and passes it to EntryMatches. EntryMatches uses SplitEntry to remove an
 * optional port, then compares the rest as a CIDR network, an IP address or a domain suffix. User
 * information in the proxy URL becomes a Basic authorization value.
 */
#include "net/proxy_env.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdlib>

#include "net/endpoint_text.hpp"
#include "textfmt/textfmt.hpp"

namespace net {
namespace {

namespace ip = boost::asio::ip;

// An empty variable counts as unset, so the next name is tried; the list order is the priority.
const char* Getenv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return nullptr;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<ip::address> ParseAddress(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

bool InNetwork(std::string_view cidr, const ip::address& address) {
  boost::system::error_code ec;
  if (address.is_v4()) {
    auto network = ip::make_network_v4(std::string(cidr), ec);
    return !ec && ip::network_v4(address.to_v4(), network.prefix_length()).canonical() == network.canonical();
  }
  auto network = ip::make_network_v6(std::string(cidr), ec);
  return !ec && ip::network_v6(address.to_v6(), network.prefix_length()).canonical() == network.canonical();
}

// Splits "name:port", "[v6]:port" and "[v6]"; a bare IPv6 address has no port.
std::pair<std::string_view, std::string_view> SplitEntry(std::string_view entry) {
  if (entry.starts_with('[')) {
    std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return {entry, {}};
    std::string_view rest = entry.substr(close + 1);
    return {entry.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : std::string_view{}};
  }
  // An address or CIDR text keeps its colons, because an unbracketed IPv6 address would otherwise
  // be cut at its last colon.
  if (ParseAddress(entry) || entry.find('/') != std::string_view::npos) return {entry, {}};
  std::size_t colon = entry.rfind(':');
  // With more than one colon the entry is not split and stays whole.
  if (colon == std::string_view::npos || entry.find(':') != colon) return {entry, {}};
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

bool EntryMatches(std::string_view entry, const std::string& host, const std::optional<ip::address>& hostIp,
                  std::string_view port) {
  auto [name, entryPort] = SplitEntry(entry);
  // An entry without a port matches every port.
  if (!entryPort.empty() && entryPort != port) return false;
  if (name.find('/') != std::string_view::npos) return hostIp && InNetwork(name, *hostIp);
  if (auto entryIp = ParseAddress(name)) return hostIp && *hostIp == *entryIp;
  // "*.example.com" and ".example.com" both become "example.com", which matches that host and its
  // subdomains.
  if (name.starts_with("*.")) name.remove_prefix(1);
  if (name.starts_with('.')) name.remove_prefix(1);
  if (name.empty()) return false;
  if (host == name) return true;
  // The character before the suffix must be a dot, so "badexample.com" does not match
  // "example.com".
  return host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.';
}

std::string Base64(std::string_view bytes) {
  // Four characters for every three bytes, rounded up: 5 bytes give 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // Keeps only the count that EVP_EncodeBlock reports writing.
  out.resize(n);
  return out;
}

}  // namespace

std::string HttpProxy::Address() const {
  return JoinHostPort(host, port);
}

bool NoProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port) {
  std::string lowerHost = Lower(host);
  auto hostIp = ParseAddress(lowerHost);
  while (!noProxy.empty()) {
    std::size_t comma = noProxy.find(',');
    // The final piece, after the last comma, is taken whole because substr with npos runs to the
    // end; blank entries such as the one in ",," are skipped.
    std::string entry = Lower(Trim(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
    if (entry == "*") return true;
    if (!entry.empty() && EntryMatches(entry, lowerHost, hostIp, port)) return true;
  }
  return false;
}

errors::Result<HttpProxy> ParseProxyUrl(std::string_view text) {
  std::string withScheme(text);
  if (withScheme.find("://") == std::string::npos) withScheme = "http://" + withScheme;
  auto parsed = boost::urls::parse_uri(withScheme);
  if (!parsed) return {{}, errors::New("invalid proxy address in the environment")};
  const auto& url = *parsed;
  if (Lower(url.scheme()) != "http") {
    return {{}, textfmt::Errorf("unsupported proxy scheme %q", std::string(url.scheme()))};
  }
  HttpProxy proxy;
  proxy.host = url.host_type() == boost::urls::host_type::ipv6 ? url.host_ipv6_address().to_string()
                                                                 : std::string(url.host_address());
  if (proxy.host.empty()) return {{}, errors::New("invalid proxy address in the environment: no host")};
  // "http://proxy:" names no port, as "http://proxy" does.
  proxy.port = url.port().empty() ? "80" : std::string(url.port());
  if (url.has_userinfo()) proxy.authorization = "Basic " + Base64(std::string(url.user()) + ":" + std::string(url.password()));
  return {std::move(proxy), {}};
}

errors::Result<std::optional<HttpProxy>> ProxyFromEnvironment(std::string_view host, std::string_view port) {
  // HTTPS variables come before HTTP ones, and uppercase names before lowercase.
  const char* setting = Getenv({"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"});
  if (!setting) return {std::nullopt, {}};
  if (const char* noProxy = Getenv({"NO_PROXY", "no_proxy"}); noProxy && NoProxyMatches(noProxy, host, port)) {
    return {std::nullopt, {}};
  }
  // NO_PROXY is checked first, so an exempt target is never affected by a bad setting; otherwise a
  // setting that cannot be parsed is an error, not a direct connection.
  auto [proxy, err] = ParseProxyUrl(setting);
  if (err) return {std::nullopt, err};
  return {std::move(proxy), {}};
}

}  // namespace net
