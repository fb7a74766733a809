#include <map>

#include "haresolver/ha_resolver.hpp"
#include "haresolver/status_answer.hpp"
#include "logging/logging.hpp"
#include "textfmt/clip.hpp"

namespace haresolver {

boost::asio::awaitable<errors::Result<Instances>> HAResolver::ResolveHAInstances() {
  logging::Infof("Connecting to Morvane at %s", params_.APIEndPoint);
  auto [instances, err] = co_await fetchHTTPSCookies();
  if (err) co_return errors::Result<Instances>{err};
  logging::Infof("Resolved %d HA instances", instances.size());
  co_return errors::Result<Instances>{std::move(instances)};
}

// The client closes the connection after every request, so the balancer may pick another
// instance each time; all of them are made, as there is no telling when every instance has answered.
boost::asio::awaitable<errors::Result<Instances>> HAResolver::fetchHTTPSCookies() {
  Instances result;
  std::map<std::string, std::string> cookieOwners;  // "name=value" to the instance it led to
  for (std::int64_t i = 0; i < params_.MaxInstances; ++i) {
    net::HttpsRequest request;
    request.URL = params_.APIEndPoint;
    auto [answer, err] = co_await getResponse(*httpsClient_, std::move(request));
    if (err) continue;

    const std::string& appId = answer.AppID;
    if (result.contains(appId)) {
      logging::Debugf("AppID '%s' is already resolved", textfmt::Clip(appId));
      continue;
    }
    logging::Debugf("Got appID: '%s'", textfmt::Clip(appId));
    bool known = false;
    for (const auto& set : answer.Cookies) {
      Cookie cookie{set.Name, set.Value};
      if (!knownLBCookies_.contains(cookie.Name)) {
        logging::Debugf("Unknown cookie '%s', ignoring", textfmt::Clip(cookie.String()));
        continue;
      }
      known = true;
      logging::Debugf("Known LB cookie: %s", textfmt::Clip(cookie.Name));
      auto [owner, fresh] = cookieOwners.emplace(cookie.String(), appId);
      if (!fresh) {
        result.erase(owner->second);
        logging::Debugf("LB cookie for appID '%s' conflicts with appID '%s' cookie '%s'", textfmt::Clip(appId),
                        textfmt::Clip(owner->second), textfmt::Clip(cookie.String()));
      } else {
        result.emplace(appId, cookie);
        logging::Debugf("Resolved appID '%s' cookie '%s'", textfmt::Clip(appId), textfmt::Clip(cookie.String()));
      }
      break;
    }
    if (known) continue;
    if (!result.empty()) {
      auto conflict = errors::New("Resolve found conflicting HA instances");
      logging::Errorf("%v", conflict);
      co_return errors::Result<Instances>{conflict};
    }
    // A server without a load balancer: the one instance is reached without a cookie.
    result.emplace(appId, std::nullopt);
  }
  co_return errors::Result<Instances>{std::move(result)};
}

}  // namespace haresolver
