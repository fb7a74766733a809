/*
 * Holds the fixed table of server services and their configuration keys as function-local statics,
 * and maps a URL to the first service name found in it. The string_view fields point at string
 * literals, so they stay valid for the whole process.
 */
#include "program/service_names.hpp"

namespace program {

const ServiceSelection& ExtenderService() {
  static const ServiceSelection service{"extender-service", "morvane_extender_service_enabled",
                                        "morvane_instance_extender_service_endpoint",
                                        "%s/extender-service/api/v1/status", ""};
  return service;
}

const std::vector<ServiceSelection>& LegacyServices() {
  static const std::vector<ServiceSelection> services = {
      {"ssh-proxy", "morvane_ssh_proxy_enabled", "morvane_instance_ssh_proxy_endpoint", "%s/ssh-proxy/api/v1/status",
       "Proxying SSH traffic is disabled."},
      {"ssh-mitm", "morvane_ssh_mitm_enabled", "morvane_instance_ssh_mitm_endpoint", "%s/ssh-mitm/api/v1/status",
       "Proxying SSH native client traffic is disabled."},
      {"rdp-proxy", "morvane_rdp_proxy_enabled", "morvane_instance_rdp_proxy_endpoint", "%s/rdp-proxy/api/v1/status",
       "Proxying RDP traffic is disabled."},
      {"rdp-mitm", "morvane_rdp_mitm_enabled", "morvane_instance_rdp_mitm_endpoint", "%s/rdp-mitm/api/v1/status",
       "Proxying RDP native client traffic is disabled."},
  };
  return services;
}

std::string getProtocol(std::string_view url) {
  // A plain substring match, with extender-service tried first and then the legacy order. For
  // example ".../ssh-mitm/..." gives "ssh-mitm".
  if (url.find(ExtenderService().name) != std::string_view::npos) return std::string(ExtenderService().name);
  for (const auto& service : LegacyServices()) {
    if (url.find(service.name) != std::string_view::npos) return std::string(service.name);
  }
  return "unknown";
}

}  // namespace program
