#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "misc/policy/ip_filter.hpp"
#include "resolver/resolver.hpp"

namespace extender {

// The target policy of a relay: the allowed subnets (none: no subnet test) and the address
// filter. Every address that a relay connects to has passed both on one and the same lookup,
// so an answer that changes between lookups cannot slip past either.
struct TargetPolicy {
  const misc::IPFilter& filter;
  std::vector<std::string> allowedSubnets;
};

// Looks the dial's target ("host:port") up once and gives the addresses that pass the policy,
// in resolver order. With allowed subnets every address must lie inside one, or the target is
// refused; of the rest, those that the filter refuses are dropped, and a target left with none
// fails with the refusal of the first. Nothing refused is ever connected to.
template <class Protocol>
boost::asio::awaitable<errors::Result<std::vector<typename Protocol::endpoint>>> resolveAllowedTarget(
    resolver::Resolver& resolver, const TargetPolicy& policy, std::string network, std::string address);

// The policy once more on the peer that a target socket is connected to.
errors::Error checkConnectedPeer(const TargetPolicy& policy, std::string_view address,
                                 const boost::asio::ip::address& peer);

}  // namespace extender
