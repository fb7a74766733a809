#include "extender/target_address.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "hostport/hostport.hpp"
#include "textfmt/textfmt.hpp"

namespace extender {

namespace asio = boost::asio;

template <class Protocol>
asio::awaitable<errors::Result<std::vector<typename Protocol::endpoint>>> resolveAllowedTarget(
    const misc::IPFilter& filter, std::string network, std::string address) {
  using Endpoints = std::vector<typename Protocol::endpoint>;
  using Result = errors::Result<Endpoints>;
  auto [host, port] = hostport::Parse(address);
  unsigned short portNumber = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    co_return Result{{}, textfmt::Errorf("dial %s %s: missing or invalid port in address", network, address)};
  }

  Endpoints resolved;
  boost::system::error_code parseErr;
  auto literal = asio::ip::make_address(host, parseErr);
  if (!parseErr) {
    resolved.emplace_back(literal, portNumber);
  } else {
    typename Protocol::resolver resolver(co_await asio::this_coro::executor);
    auto [lookupErr, results] = co_await resolver.async_resolve(host, port, asio::ip::resolver_base::numeric_service,
                                                                asio::as_tuple(asio::use_awaitable));
    if (lookupErr) {
      co_return Result{{}, textfmt::Errorf("dial %s %s: lookup %s: %s", network, address, host, lookupErr.message())};
    }
    for (const auto& entry : results) resolved.push_back(entry.endpoint());
  }

  Endpoints allowed;
  errors::Error refusal;
  for (const auto& endpoint : resolved) {
    if (auto err = filter.Check(endpoint.address())) {
      if (!refusal) refusal = err;
      continue;
    }
    allowed.push_back(endpoint);
  }
  if (allowed.empty()) {
    co_return Result{{}, refusal ? refusal : textfmt::Errorf("dial %s %s: no address", network, address)};
  }
  co_return Result{std::move(allowed), {}};
}

template asio::awaitable<errors::Result<std::vector<asio::ip::tcp::endpoint>>> resolveAllowedTarget<asio::ip::tcp>(
    const misc::IPFilter&, std::string, std::string);
template asio::awaitable<errors::Result<std::vector<asio::ip::udp::endpoint>>> resolveAllowedTarget<asio::ip::udp>(
    const misc::IPFilter&, std::string, std::string);

}  // namespace extender
