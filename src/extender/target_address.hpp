#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "misc/policy/ip_filter.hpp"

namespace extender {

// "192.0.2.1:22" or "[2001:db8::1]:22".
template <class Endpoint>
std::string EndpointText(const Endpoint& endpoint) {
  auto address = endpoint.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// The addresses that a dial's target ("host:port") resolves to and that the address filter
// allows, in resolver order. A target none of whose addresses is allowed fails with the
// filter's refusal of the first one, so nothing refused is ever connected to.
template <class Protocol>
boost::asio::awaitable<errors::Result<std::vector<typename Protocol::endpoint>>> resolveAllowedTarget(
    const misc::IPFilter& filter, std::string network, std::string address);

}  // namespace extender
