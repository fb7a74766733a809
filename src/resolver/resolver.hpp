#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "resolver/ares_lookup.hpp"
#include "resolver/lookup_slots.hpp"

// Name lookups on the io_context: no thread waits while a name server answers, a slow name
// holds up no other, and every lookup ends within its time limit.
namespace resolver {

using clock = std::chrono::steady_clock;

struct Options {
  // The longest that one lookup may take, waiting for a slot included.
  clock::duration timeLimit = std::chrono::seconds(5);
  // Lookups that may ask name servers at the same time; more wait for a slot.
  std::size_t maxConcurrent = 64;
};

class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  static std::shared_ptr<Resolver> New(const boost::asio::any_io_executor& ex, Options options = {});

  // The addresses of `host` (a name, or an IP address without brackets) in the order to try
  // them. IP addresses and localhost names are answered at once, other names from /etc/hosts
  // or else by the name servers of /etc/resolv.conf. `limit` may shorten the time limit.
  boost::asio::awaitable<errors::Result<Addresses>> Lookup(std::string host,
                                                           clock::duration limit = clock::duration::max());

  Resolver(const boost::asio::any_io_executor& ex, Options options);

 private:
  Options options_;
  LookupSlots slots_;
};

// The addresses with a port, as endpoints of a protocol.
template <class Endpoint>
std::vector<Endpoint> WithPort(const Addresses& addresses, unsigned short port) {
  std::vector<Endpoint> endpoints;
  endpoints.reserve(addresses.size());
  for (const auto& address : addresses) endpoints.emplace_back(address, port);
  return endpoints;
}

}  // namespace resolver
