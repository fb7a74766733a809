/*
 * Turns configuration into supervisor parameter sets, one per service or per endpoint URL. Each
 * set copies the base client parameters, sets the server URL and protocol, and wraps them in a
 * clientConnFactory. In HA mode it also adds a resolver that polls the service's status URL. The
 * first error stops the build and drops the sets already made.
 */
#include "program/service_params.hpp"

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "program/client_conn.hpp"
#include "program/ha_resolver.hpp"
#include "program/service_names.hpp"
#include "textfmt/textfmt.hpp"

namespace program {
namespace {

// One parameter set for a service at `baseURL`; `supervisorProtocol` files its HA instances.
errors::Result<extenderutil::ClientConnectParameters> buildEntry(bool haMode, bool registerOnly,
                                                                 const extender::ClientParameters& base,
                                                                 const std::string& baseURL,
                                                                 const std::string& protocol,
                                                                 const std::string& supervisorProtocol,
                                                                 const std::string& statusURL) {
  // Copied for each entry, so entries never share a BaseURL or Protocol.
  extender::ClientParameters params = base;
  params.BaseURL = baseURL;
  params.Protocol = protocol;
  extenderutil::ClientConnectParameters entry;
  entry.Factory = std::make_shared<clientConnFactory>(std::move(params), registerOnly);
  // This can differ from the client's protocol: getExtenderParams files every endpoint under
  // "extender-service", while each client keeps the protocol found in its URL.
  entry.Protocol = supervisorProtocol;
  // Without HA mode no resolver is set, and the status URL only ends up in ServiceParams.
  if (haMode) {
    auto [setup, err] = createHAResolver(statusURL, config::GetString("API_CA_CRT"));
    if (err) return {{}, err};
    entry.Resolver = setup.resolver;
    entry.CookieRefreshInterval = setup.refreshInterval;
  }
  return {std::move(entry), {}};
}

errors::Error append(ServiceParams& out, bool haMode, bool registerOnly, const extender::ClientParameters& base,
                     const ServiceSelection& service) {
  std::string name(service.name);
  std::string statusURL = textfmt::Sprintf(service.statusURLFormat, config::GetString("morvane_public_endpoint"));
  auto [entry, err] = buildEntry(haMode, registerOnly, base, config::GetString(service.endpointKey), name, name,
                                 statusURL);
  if (err) return err;
  out.list.push_back(std::move(entry));
  // Overwritten by each appended service, so the last one built wins.
  out.statusURL = std::move(statusURL);
  return {};
}

}  // namespace

errors::Result<ServiceParams> getCarrierOrLegacyExtenderParams(bool haMode, bool registerOnly,
                                                               const extender::ClientParameters& base) {
  ServiceParams out;
  // When extender-service is enabled, the legacy enable keys are not read at all.
  if (config::GetBool(ExtenderService().enableKey)) {
    logging::Debugf("Using extender-service only");
    if (auto err = append(out, haMode, registerOnly, base, ExtenderService())) return {{}, err};
    return {std::move(out), {}};
  }
  for (const auto& service : LegacyServices()) {
    if (!config::GetBool(service.enableKey)) {
      // The message is passed as the format string; the shown messages contain no '%'.
      logging::Infof(service.disabledMessage);
      continue;
    }
    if (auto err = append(out, haMode, registerOnly, base, service)) return {{}, err};
  }
  return {std::move(out), {}};
}

errors::Result<ServiceParams> getExtenderParams(bool haMode, bool registerOnly, const std::vector<std::string>& endpoints,
                                                const extender::ClientParameters& base) {
  logging::Debugf("Creating params for instance=%v", endpoints);
  ServiceParams out;
  for (const auto& endpoint : endpoints) {
    // An endpoint containing no known name gets "unknown" and the status URL
    // ".../unknown/api/v1/status".
    std::string protocol = getProtocol(endpoint);
    std::string statusURL =
        textfmt::Sprintf("%s/%s/api/v1/status", config::GetString("morvane_public_endpoint"), protocol);
    auto [entry, err] = buildEntry(haMode, registerOnly, base, endpoint, protocol, "extender-service", statusURL);
    if (err) return {{}, err};
    out.list.push_back(std::move(entry));
    out.statusURL = std::move(statusURL);
  }
  // An empty endpoint list yields an empty list and an empty statusURL.
  return {std::move(out), {}};
}

}  // namespace program
