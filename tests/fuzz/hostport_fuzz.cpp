// Reads arbitrary text as a target's host and port, an IP address and a CIDR network. Whatever
// reads as an address or network prints back to a text that reads the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hostport/hostport.hpp"
#include "hostport/ip.hpp"
#include "misc/policy/ipnet.hpp"

namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void Prefix(std::string_view text) {
  auto [prefix, rest] = hostport::ParseExtenderPrefix(text);
  if (prefix.empty()) {
    if (rest != text) __builtin_trap();
    return;
  }
  if (prefix.find_first_of(":/") != std::string::npos || prefix + "/" + rest != text) __builtin_trap();
}

void HostPort(std::string_view text) {
  auto [host, port] = hostport::Parse(text);
  if (!port.empty() && !AllDigits(port)) __builtin_trap();
  std::string prefix = hostport::ParseExtenderPrefix(text).prefix;
  std::string_view bare = host;
  if (!prefix.empty()) {
    if (!bare.starts_with(prefix + "/")) __builtin_trap();
    bare.remove_prefix(prefix.size() + 1);
  }
  // An address comes back in its canonical text.
  if (auto ip = hostport::ParseIP(bare); ip && ip->String() != bare) __builtin_trap();
}

void Address(std::string_view text) {
  auto ip = hostport::ParseIP(text);
  if (!ip) return;
  auto again = hostport::ParseIP(ip->String());
  if (!again || *again != *ip) __builtin_trap();
}

void Network(std::string_view text) {
  auto [net, err] = misc::ParseCIDR(text);
  if (err) {
    if (!err.Message().starts_with("invalid CIDR address: ")) __builtin_trap();
    return;
  }
  bool v4 = net.ip.Is4();
  if (net.bits > 128 || net.bits < (v4 ? 96 : 0) || !net.Contains(net.ip)) __builtin_trap();
  std::string printed = net.ip.String() + "/" + std::to_string(v4 ? net.bits - 96 : net.bits);
  auto [again, againErr] = misc::ParseCIDR(printed);
  if (againErr || again.ip != net.ip || again.bits != net.bits) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Prefix(text);
  HostPort(text);
  Address(text);
  Network(text);
  return 0;
}
