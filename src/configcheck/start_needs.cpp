/*
 * Checks a parsed configuration for what the agent needs before it can start and connect,
 * appending findings to a Report. Settings reads values the way the agent's getters do, falling
 * back to empty text, false or an empty list, and maps a key to its line for messages. Services
 * are decided first and reported as a summary followed by their own problems; then the public
 * endpoint, the CA certificate, the name for the given variant and the credentials are checked. A
 * missing value yields a "still needed" finding about the whole file, a malformed one a finding at
 * the key's line, and both keep the report from being ready.
 */
#include "configcheck/start_needs.hpp"

#include <boost/url/parse.hpp>
#include <algorithm>
#include <initializer_list>

#include "config/conversions.hpp"
#include "program/service_names.hpp"
#include "textfmt/textfmt.hpp"
#include "tlsbase/openssl_ptr.hpp"
#include "tlsbase/trust_anchors.hpp"

namespace configcheck {
namespace {

namespace urls = boost::urls;

// The settings as the agent's getters read them.
class Settings {
 public:
  explicit Settings(const config::Store& store) : store_(store) {}

  std::string Text(std::string_view key) const {
    const config::Value* v = config::Find(store_, key);
    return v ? config::ToString(*v) : "";
  }
  bool Flag(std::string_view key) const {
    const config::Value* v = config::Find(store_, key);
    return v && config::ToBool(*v);
  }
  std::vector<std::string> List(std::string_view key) const {
    const config::Value* v = config::Find(store_, key);
    return v ? config::ToStringSlice(*v) : std::vector<std::string>{};
  }
  // Lines are stored under lower-cased names, so the key is lowered too; 0 means the key has no
  // line and the finding concerns the whole file.
  std::uint32_t Line(std::string_view key) const {
    auto at = store_.lines.find(config::LowerCase(key));
    return at == store_.lines.end() ? 0 : at->second;
  }

 private:
  const config::Store& store_;
};

// Every finding made through here sets stopsStart, which makes Report::ready return false.
void Stops(Report& report, std::uint32_t line, std::string text) {
  report.findings.push_back({line, std::move(text), true});
}

void StillNeeded(Report& report, std::string_view what) {
  Stops(report, 0, textfmt::Sprintf("still needed: %s", what));
}

bool IsUrl(std::string_view text, std::initializer_list<urls::scheme> schemes) {
  auto parsed = urls::parse_uri(text);
  return parsed && !parsed->encoded_host().empty() &&
         std::find(schemes.begin(), schemes.end(), parsed->scheme_id()) != schemes.end();
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// One field of every service, extender-service first.
std::string EveryService(std::string_view program::ServiceSelection::*field) {
  std::vector<std::string> out{std::string(program::ExtenderService().*field)};
  for (const auto& service : program::LegacyServices()) out.emplace_back(service.*field);
  return Joined(out);
}

// The choice of the start-up: the listed endpoints, else extender-service alone, else each of
// the four others that is enabled.
std::vector<std::string> EnabledServices(const Settings& s, Report& report) {
  std::vector<std::string> names;
  auto endpoints = s.List("morvane_instance_endpoints");
  std::uint32_t listLine = s.Line("morvane_instance_endpoints");
  // Lines are known per key, not per element, so each entry's finding points at the line of the
  // list itself; entries are named by their 1-based position, never by their text.
  for (size_t i = 0; i < endpoints.size(); ++i) {
    std::string name = program::getProtocol(endpoints[i]);
    names.push_back(name);
    if (!IsUrl(endpoints[i], {urls::scheme::wss})) {
      Stops(report, listLine, textfmt::Sprintf("morvane_instance_endpoints entry %d is not a wss:// URL", i + 1));
    } else if (name == "unknown") {
      Stops(report, listLine,
            textfmt::Sprintf("morvane_instance_endpoints entry %d names none of the services %s", i + 1,
                             EveryService(&program::ServiceSelection::name)));
    }
  }
  // A non-empty list decides alone; the enable flags are not consulted then.
  if (!endpoints.empty()) return names;

  auto pick = [&](const program::ServiceSelection& service) {
    names.emplace_back(service.name);
    std::string endpoint = s.Text(service.endpointKey);
    if (endpoint.empty()) {
      StillNeeded(report, textfmt::Sprintf("%s, the wss:// URL of %s", service.endpointKey, service.name));
    } else if (!IsUrl(endpoint, {urls::scheme::wss})) {
      Stops(report, s.Line(service.endpointKey), textfmt::Sprintf("%s is not a wss:// URL", service.endpointKey));
    }
  };
  // Once extender-service is enabled, the flags of the four other services are not read.
  if (s.Flag(program::ExtenderService().enableKey)) {
    pick(program::ExtenderService());
    return names;
  }
  for (const auto& service : program::LegacyServices()) {
    if (s.Flag(service.enableKey)) pick(service);
  }
  return names;
}

void AddServices(const Settings& s, Report& report) {
  // Listed before what the services still need.
  Report needs;
  // Collected apart so the summary line comes before the problems found while choosing the
  // services.
  auto names = EnabledServices(s, needs);
  report.findings.push_back({0, textfmt::Sprintf("services enabled: %s", names.empty() ? "none" : Joined(names))});
  report.findings.insert(report.findings.end(), needs.findings.begin(), needs.findings.end());
  if (names.empty()) {
    StillNeeded(report, textfmt::Sprintf("an enabled service (%s or morvane_instance_endpoints); without one the "
                                         "agent only repeats \"No clients are enabled in config file, exiting\"",
                                         EveryService(&program::ServiceSelection::enableKey)));
  }
}

// Returns 0 both when the text holds no certificate and when the store cannot be created, and
// either way the key is reported.
int CountPemCertificates(std::string_view pem) {
  tlsbase::X509StorePtr store(X509_STORE_new());
  return store ? tlsbase::AddPemCertificates(store.get(), pem) : 0;
}

}  // namespace

void AddStartNeeds(const config::Store& store, Variant variant, Report& report) {
  Settings s(store);
  AddServices(s, report);

  std::string endpoint = s.Text("morvane_public_endpoint");
  if (endpoint.empty()) {
    StillNeeded(report, "morvane_public_endpoint, the server's https:// URL");
  } else if (!IsUrl(endpoint, {urls::scheme::https, urls::scheme::http})) {
    Stops(report, s.Line("morvane_public_endpoint"), "morvane_public_endpoint is not an https:// URL");
  }

  std::string ca = s.Text("API_CA_CRT");
  if (ca.empty()) {
    StillNeeded(report, "API_CA_CRT, the PEM certificate of the server's CA");
  } else if (CountPemCertificates(ca) == 0) {
    Stops(report, s.Line("API_CA_CRT"), "API_CA_CRT holds no PEM certificate");
  }

  // The Carrier variant reads carrier_name, the other reads extender_name.
  std::string_view nameKey = variant == Variant::Carrier ? "carrier_name" : "extender_name";
  if (s.Text(nameKey).empty()) StillNeeded(report, textfmt::Sprintf("%s, the agent's name", nameKey));
  if (s.Text("auth_credentials_client_id").empty()) {
    StillNeeded(report, "auth_credentials_client_id, the client identifier from the admin UI");
  }
  if (s.Text("auth_credentials_client_secret").empty()) {
    StillNeeded(report, "auth_credentials_client_secret, the client secret from the admin UI");
  }

  // Without a known cookie name only a server without a load balancer resolves; the agent still
  // starts, so this is a warning.
  if (s.Flag("enable_ha_mode") && s.Text("known_lb_cookies").empty()) {
    // stopsStart stays false, so this finding does not keep the report from being ready.
    report.findings.push_back({s.Line("enable_ha_mode"),
                               "enable_ha_mode is on without known_lb_cookies: behind a load balancer every "
                               "resolution fails with \"Resolve found conflicting HA instances\""});
  }
}

}  // namespace configcheck
