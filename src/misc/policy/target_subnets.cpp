#include "misc/policy/target_subnets.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hostport/hostport.hpp"
#include "logging/logging.hpp"
#include "misc/policy/address.hpp"
#include "misc/policy/ipnet.hpp"
#include "textfmt/textfmt.hpp"

namespace misc {

namespace asio = boost::asio;

errors::Error checkResolvedTarget(std::string_view target, const std::vector<hostport::IP>& resolved,
                                  const std::vector<std::string>& allowedSubnets) {
  std::vector<IPNet> nets;
  for (const auto& subnet : allowedSubnets) {
    auto [net, err] = ParseCIDR(subnet);
    if (err) {
      logging::Errorf("Failed to parse allowed subnet %s, rejecting access", subnet);
      return errors::New("Failed to parse allowed subnets");
    }
    nets.push_back(net);
  }
  for (const auto& ip : resolved) {
    bool inside = std::any_of(nets.begin(), nets.end(), [&](const IPNet& net) { return net.Contains(ip); });
    if (!inside) {
      std::string text = ip.String();
      logging::Errorf("Target %s (%s) does not match any allowed subnet %v", text, target, allowedSubnets);
      return textfmt::Errorf("Target %s does not match any allowed subnet", text);
    }
  }
  return {};
}

asio::awaitable<errors::Error> isConnectionToTargetHostAllowed(std::string address, bool carrier,
                                                               std::vector<std::string> allowedSubnets) {
  if (allowedSubnets.empty() || carrier) co_return errors::Error{};
  std::string host = hostport::Parse(address).host;

  // No address-configuration filter: a name must be judged by every address it has.
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, "", asio::ip::resolver_base::flags(),
                                                       asio::as_tuple(asio::use_awaitable));
  std::vector<hostport::IP> resolved;
  if (!ec) {
    for (const auto& entry : results) {
      hostport::IP ip = FromAsio(entry.endpoint().address());
      if (std::find(resolved.begin(), resolved.end(), ip) == resolved.end()) resolved.push_back(ip);
    }
  }
  if (resolved.empty()) {
    logging::Errorf("Failed to resolve target %s, rejecting access", host);
    co_return textfmt::Errorf("Failed to resolve target %s", host);
  }
  co_return checkResolvedTarget(address, resolved, allowedSubnets);
}

}  // namespace misc
