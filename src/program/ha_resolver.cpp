#include "program/ha_resolver.hpp"

#include "config/config.hpp"
#include "haresolver/ha_resolver.hpp"
#include "misc/text/text.hpp"

namespace program {

errors::Result<HAResolverSetup> createHAResolver(const std::string& statusURL, const std::string& trustAnchors) {
  haresolver::Params params;
  params.APIEndPoint = statusURL;
  params.TrustAnchorCertificate = trustAnchors;
  params.TLSInsecure = config::GetBoolWithDefault("tls.insecure", false);
  // Names are kept as written, blanks included: the balancer's names are compared exactly.
  // Named: the pieces point into it, and a temporary would end before the loop reads them.
  const std::string cookieNames = config::GetString("known_lb_cookies");
  for (auto name : misc::SplitAll(cookieNames, ',')) params.KnownCookies.emplace_back(name);
  params.MaxInstances = config::GetIntWithDefault("max_instances", 16);
  auto [resolver, err] = haresolver::NewHAResolver(std::move(params));
  if (err) return {{}, err};
  return {HAResolverSetup{resolver, std::chrono::seconds(config::GetIntWithDefault("lb_cookie_refresh_interval", 300))},
          {}};
}

}  // namespace program
