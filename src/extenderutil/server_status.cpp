/*
 * Checks that a server answers its status URL with a 2xx status by sending repeated GET requests
 * over an HTTPS client built from the check's trust anchors and timeout. Each non-2xx answer is
 * followed by a pause from the check's pause function, doubling from one second up to sixteen. A
 * transport error, a bad URL or a failed client setup ends the check with an error.
 */
#include "extenderutil/server_status.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <algorithm>

#include "logging/logging.hpp"
#include "net/https_request.hpp"
#include "textfmt/textfmt.hpp"

namespace extenderutil {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds kDefaultTimeout{10};
constexpr std::chrono::seconds kMaxPause{16};

asio::awaitable<void> steadyPause(std::chrono::seconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // The wait's error is taken as a tuple, so a cancelled timer ends the pause without throwing.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The status code of one GET; the body is read and dropped with the response.
asio::awaitable<errors::Result<unsigned>> statusCode(const net::HttpsClient& client, std::string url) {
  net::HttpsRequest request;
  request.URL = std::move(url);
  auto [response, err] = co_await client.Do(std::move(request));
  co_return errors::Result<unsigned>{response.StatusCode, err};
}

errors::Result<std::shared_ptr<net::HttpsClient>> newClient(const ServerStatusCheck& check) {
  net::HttpsClientOptions options;
  options.Roots = net::TrustPool::FromPEM(check.TrustAnchors);
  if (options.Roots.Empty()) return {nullptr, errors::New("Failed to verify server connectivity: no trust anchors")};
  options.InsecureSkipVerify = check.InsecureSkipVerify;
  // Held inside what the client's millisecond limit can hold.
  constexpr auto kMaxTimeout = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds::max());
  options.Timeout = check.Timeout > std::chrono::seconds::zero() ? std::min(check.Timeout, kMaxTimeout) : kDefaultTimeout;
  auto [client, err] = net::HttpsClient::New(std::move(options));
  if (err) return {nullptr, textfmt::Errorf("Failed to verify server connectivity: %v", err)};
  return {client, {}};
}

}  // namespace

asio::awaitable<errors::Error> ServerStatus(ServerStatusCheck check) {
  auto [client, clientErr] = newClient(check);
  if (clientErr) co_return clientErr;
  auto parsed = boost::urls::parse_uri(check.URL);
  if (!parsed) {
    co_return textfmt::Errorf("Failed to verify server connectivity: invalid URL: %v", parsed.error().message());
  }
  // The host is only used in log and error texts.
  std::string host = parsed->host_address();
  PauseFn pause = check.Pause ? check.Pause : PauseFn(steadyPause);

  std::chrono::seconds wait{1};
  // With Attempts zero or less, no request is made and the server is reported unreachable.
  for (int attempt = 0; attempt < check.Attempts; ++attempt) {
    logging::Infof("Verifying connectivity to server '%s'", host);
    auto [code, err] = co_await statusCode(*client, check.URL);
    if (err) co_return textfmt::Errorf("Failed to verify server connectivity: %v", err);
    if (code >= 200 && code <= 299) {
      logging::Infof("Server '%s' is reachable", host);
      co_return errors::Error{};
    }
    // The pause also follows the last failed attempt; with 10 attempts the pauses are 1, 2, 4 and
    // 8 seconds, then six of 16 seconds.
    co_await pause(wait);
    wait = std::min(wait * 2, kMaxPause);
  }
  co_return textfmt::Errorf("Server '%s' is unreachable", host);
}

}  // namespace extenderutil
