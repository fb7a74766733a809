/*
 * Answers IP literals and localhost names at once, checks the name, then waits for a lookup slot
 * and runs a c-ares lookup. One deadline covers both the slot wait and the lookup; the held slot
 * is released when Lookup returns.
 */
#include "resolver/resolver.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <optional>

namespace resolver {
namespace {

namespace asio = boost::asio;
using Result = errors::Result<Addresses>;

constexpr std::size_t kMaxNameLength = 254;  // 253 and a final dot

// The suffix must be lower case; only the text is folded.
bool EndsWithFolded(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// "localhost", "LocalHost.", "db.localhost": loopback by definition, so no name server is asked.
bool IsLocalhost(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // Example: "db.localhost" has size 12 and a '.' at index 2, so it matches; in "mylocalhost"
  // index 1 holds 'y', so it does not.
  return EndsWithFolded(host, "localhost") && (host.size() == 9 || host[host.size() - 10] == '.');
}

std::optional<Addresses> LocalAnswer(const std::string& host) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) return Addresses{literal};
  // IPv4 loopback comes first, then IPv6.
  if (IsLocalhost(host)) return Addresses{asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
  return std::nullopt;
}

}  // namespace

std::shared_ptr<Resolver> Resolver::New(const asio::any_io_executor& ex, Options options) {
  return std::make_shared<Resolver>(ex, options);
}

Resolver::Resolver(const asio::any_io_executor& ex, Options options)
    : options_(options), slots_(ex, std::max<std::size_t>(options.maxConcurrent, 1)) {}

asio::awaitable<Result> Resolver::Lookup(std::string host, clock::duration limit) {
  if (auto local = LocalAnswer(host)) co_return Result{std::move(*local), {}};
  // Checked only after the local answers, so IP literals skip this.
  if (host.empty() || host.size() > kMaxNameLength || host.find('\0') != std::string::npos) {
    co_return Result{{}, errors::New("invalid host name")};
  }
  // Keeps the resolver, and with it slots_, alive across the suspensions below.
  auto self = shared_from_this();
  // The default limit of duration::max() becomes timeLimit; a negative limit becomes zero.
  limit = std::clamp(limit, clock::duration::zero(), options_.timeLimit);
  auto deadline = clock::now() + limit;
  // Example: with timeLimit 5 s, a lookup that waited 4 s for a slot has 1 s left for its name
  // servers.
  if (!co_await slots_.Acquire(deadline)) co_return Result{{}, errors::New("too many name lookups in progress")};
  // Created only after a successful Acquire, so Release runs once for each held slot, on every
  // return.
  LookupSlots::Held held(slots_);
  co_return co_await AresLookup(co_await asio::this_coro::executor, std::move(host), deadline, limit);
}

}  // namespace resolver
