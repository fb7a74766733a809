// Reads arbitrary text as proxy settings: the first line as a proxy URL, the next three as a
// NO_PROXY list and the host and port it is asked about.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/proxy_env.hpp"

namespace {

std::string_view NextLine(std::string_view& text) {
  std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  return line;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void ProxyUrl(std::string_view text) {
  auto [proxy, err] = net::ParseProxyUrl(text);
  if (err) {
    const std::string& m = err.Message();
    bool known = m == "invalid proxy address in the environment" ||
                 m == "invalid proxy address in the environment: no host" ||
                 m.starts_with("unsupported proxy scheme \"");
    if (!known) __builtin_trap();
    return;
  }
  if (proxy.host.empty() || proxy.port.empty() || !AllDigits(proxy.port)) __builtin_trap();
  if (!proxy.authorization.empty() && !proxy.authorization.starts_with("Basic ")) __builtin_trap();
}

// Names compare without regard to case, "*" exempts every host and another entry never takes an
// exemption away.
void NoProxy(std::string_view list, std::string_view host, std::string_view port) {
  bool direct = net::NoProxyMatches(list, host, port);
  if (net::NoProxyMatches(Upper(list), Upper(host), port) != direct) __builtin_trap();
  if (!net::NoProxyMatches(std::string(list) + ",*", host, port)) __builtin_trap();
  if (direct && !net::NoProxyMatches("other.example," + std::string(list), host, port)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ProxyUrl(NextLine(text));
  std::string_view list = NextLine(text);
  std::string_view host = NextLine(text);
  NoProxy(list, host, NextLine(text));
  return 0;
}
