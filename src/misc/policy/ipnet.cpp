/*
 * Represents address networks over the 16-byte address form: IPv4 prefixes are shifted by 96 bits,
 * so a prefix length always counts from the first of the 16 bytes.
 */
#include "misc/policy/ipnet.hpp"

#include <algorithm>

#include "textfmt/textfmt.hpp"

namespace misc {

bool IPNet::Contains(const hostport::IP& address) const {
  // IPv4 and IPv6 addresses never match each other's networks.
  if (address.Is4() != ip.Is4()) return false;
  int whole = bits / 8;
  if (!std::equal(ip.bytes.begin(), ip.bytes.begin() + whole, address.bytes.begin())) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (ip.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

IPNet SingleAddressNet(const hostport::IP& ip) { return IPNet{ip, 128}; }

errors::Result<IPNet> ParseCIDR(std::string_view text) {
  auto invalid = [&] { return errors::Result<IPNet>{{}, textfmt::Errorf("invalid CIDR address: %s", text)}; };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  std::string_view addressText = text.substr(0, slash);
  std::string_view prefixText = text.substr(slash + 1);

  auto ip = hostport::ParseIP(addressText);
  if (!ip || prefixText.empty()) return invalid();
  int prefix = 0;
  for (char c : prefixText) {
    if (c < '0' || c > '9') return invalid();
    prefix = prefix * 10 + (c - '0');
    // Stopping above 128 keeps the running value from overflowing on long digit strings.
    if (prefix > 128) return invalid();
  }
  bool dotted = addressText.find(':') == std::string_view::npos;
  if (prefix > (dotted ? 32 : 128)) return invalid();

  int bits = dotted ? 96 + prefix : prefix;
  // An IPv4-mapped network never reaches into the mapping prefix: all of it is IPv4.
  if (ip->Is4()) bits = std::max(bits, 96);
  return {IPNet{*ip, bits}, {}};
}

}  // namespace misc
