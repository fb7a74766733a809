/*
 * Decides which addresses a relay may reach. resolveAllowedTarget parses the port, resolves the
 * host once, applies the subnet test to the whole answer and the address filter to each address,
 * and returns the endpoints that pass. checkConnectedPeer repeats both tests on the address a
 * socket actually reached. The template is defined here and instantiated below for TCP and UDP
 * only.
 */
#include "extender/target_address.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <charconv>

#include "hostport/hostport.hpp"
#include "logging/logging.hpp"
#include "misc/policy/address.hpp"
#include "misc/policy/target_subnets.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace extender {

namespace asio = boost::asio;

template <class Protocol>
asio::awaitable<errors::Result<std::vector<typename Protocol::endpoint>>> resolveAllowedTarget(
    resolver::Resolver& resolver, const TargetPolicy& policy, std::string network, std::string address) {
  using Endpoints = std::vector<typename Protocol::endpoint>;
  using Result = errors::Result<Endpoints>;
  auto [host, port] = hostport::Parse(address);
  unsigned short portNumber = 0;
  // The whole port must be decimal digits that fit 16 bits: "443" gives 443, while "70000" fails
  // as out of range and "80a" fails the end check.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    co_return Result{{}, textfmt::Errorf("dial %s %s: missing or invalid port in address", network, address)};
  }

  auto [resolved, lookupErr] = co_await resolver.Lookup(host);
  bool subnetTest = !policy.allowedSubnets.empty();
  // With a subnet policy, a lookup failure is logged with the host clipped and reported without
  // the resolver's detail. Otherwise the resolver's message is passed on below.
  if (lookupErr && subnetTest) {
    logging::Errorf("Failed to resolve target %s, rejecting access", textfmt::Clip(host));
    co_return Result{{}, textfmt::Errorf("Failed to resolve target %s", host)};
  }
  if (lookupErr) {
    co_return Result{{}, textfmt::Errorf("dial %s %s: lookup %s: %s", network, address, host, lookupErr.Message())};
  }
  if (subnetTest) {
    std::vector<hostport::IP> ips;
    for (const auto& a : resolved) ips.push_back(misc::FromAsio(a));
    if (auto err = misc::checkResolvedTarget(address, ips, policy.allowedSubnets)) co_return Result{{}, err};
  }

  Endpoints allowed;
  errors::Error refusal;
  for (const auto& a : resolved) {
    if (auto err = policy.filter.Check(a)) {
      // Only the first refusal is kept; it becomes the error when no address passes.
      if (!refusal) refusal = err;
      continue;
    }
    // Each passing address is paired with the one parsed port.
    allowed.emplace_back(a, portNumber);
  }
  if (allowed.empty()) co_return Result{{}, refusal};
  co_return Result{std::move(allowed), {}};
}

template asio::awaitable<errors::Result<std::vector<asio::ip::tcp::endpoint>>> resolveAllowedTarget<asio::ip::tcp>(
    resolver::Resolver&, const TargetPolicy&, std::string, std::string);
template asio::awaitable<errors::Result<std::vector<asio::ip::udp::endpoint>>> resolveAllowedTarget<asio::ip::udp>(
    resolver::Resolver&, const TargetPolicy&, std::string, std::string);

errors::Error checkConnectedPeer(const TargetPolicy& policy, std::string_view address, const asio::ip::address& peer) {
  // The filter goes first, and the subnet test runs only when subnets are set.
  if (auto err = policy.filter.Check(peer)) return err;
  if (policy.allowedSubnets.empty()) return {};
  return misc::checkResolvedTarget(address, {misc::FromAsio(peer)}, policy.allowedSubnets);
}

}  // namespace extender
