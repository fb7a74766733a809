/*
 * Checks that a cookie still leads the load balancer to the instance it was found for, by sending
 * one status request that carries it.
 */
#include "haresolver/ha_resolver.hpp"
#include "haresolver/status_answer.hpp"
#include "logging/logging.hpp"
#include "textfmt/clip.hpp"

namespace haresolver {

boost::asio::awaitable<errors::Result<std::optional<Cookie>>> HAResolver::VerifyHAInstance(
    std::string appId, std::optional<Cookie> cookie) {
  using Verified = errors::Result<std::optional<Cookie>>;
  // An instance found without a cookie is reached without one; there is nothing to check, so no
  // request is made.
  if (!cookie) co_return Verified{std::optional<Cookie>{}};

  net::HttpsRequest request;
  request.URL = params_.APIEndPoint;
  request.Headers.push_back({"Cookie", cookie->String()});
  logging::Debugf("Verifying appID '%s' using cookie '%s'", textfmt::Clip(appId), textfmt::Clip(cookie->String()));
  auto [answer, err] = co_await getResponse(*httpsClient_, std::move(request));
  if (err) co_return Verified{err};
  if (answer.AppID != appId) co_return Verified{ErrMismatchingAppID()};

  // Only a cookie with the same name renews the value; if it is set several times, the last value
  // wins.
  for (const auto& set : answer.Cookies) {
    if (set.Name == cookie->Name) cookie->Value = set.Value;
  }
  co_return Verified{std::move(cookie)};
}

}  // namespace haresolver
