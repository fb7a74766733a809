/*
 * Builds and applies the relay's address filter. NewIPFilter turns the deny list into networks; a
 * check rejects unspecified addresses, loopback unless allowed, the host's own interface addresses
 * unless allowed, and then anything inside a deny-list network.
 */
#include "misc/policy/ip_filter.hpp"

#include <algorithm>

#include "misc/policy/address.hpp"
#include "misc/policy/interface_addrs.hpp"
#include "misc/text/text.hpp"

namespace misc {
namespace {

errors::Error Prohibited() { return errors::New("administratively prohibited"); }

}  // namespace

errors::Result<IPFilter> NewIPFilter(bool allowLoopBack, bool allowHostInterfaceAddrs, std::string_view denyList) {
  IPFilter filter;
  filter.allowLoopBack_ = allowLoopBack;
  filter.allowHostInterfaceAddrs_ = allowHostInterfaceAddrs;
  // An empty list gives no entries, but an empty item inside a list, as in "a,,b", fails both
  // parsers and returns the error.
  if (!denyList.empty()) {
    for (std::string_view item : SplitAll(denyList, ',')) {
      item = TrimSpace(item);
      // A bare address becomes a 128-bit network that matches only itself.
      if (auto ip = hostport::ParseIP(item)) {
        filter.blacklist_.push_back(SingleAddressNet(*ip));
        continue;
      }
      auto [net, err] = ParseCIDR(item);
      if (err) return {{}, err};
      filter.blacklist_.push_back(net);
    }
  }
  return {std::move(filter), {}};
}

errors::Error IPFilter::Check(const boost::asio::ip::address& address) const { return checkIP(FromAsio(address)); }

errors::Error IPFilter::checkIP(const hostport::IP& ip) const {
  if (ip.IsUnspecified()) return errors::New("invalid address");
  if (ip.IsLoopback()) {
    if (!allowLoopBack_) return Prohibited();
    // Loopback addresses are interface addresses too; allowing them must not be undone below.
  } else if (!allowHostInterfaceAddrs_) {
    // The interface list is read afresh on each check; if it cannot be read, the address is
    // rejected with that error.
    auto [own, err] = InterfaceAddrs();
    if (err) return err;
    if (std::find(own.begin(), own.end(), ip) != own.end()) return Prohibited();
  }
  for (const auto& net : blacklist_) {
    if (net.Contains(ip)) return Prohibited();
  }
  return {};
}

}  // namespace misc
