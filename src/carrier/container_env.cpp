/*
 * Builds the text of a container's environment file from the dial request, the user's profile, the
 * configuration and a few inputs gathered elsewhere. resolveEnvVariablesForContainer first awaits
 * the kiosk password from the server, then runs BuildContainerEnv on the blocking pool, since that
 * reads files and the account database. BuildContainerEnv resolves each piece in turn (form
 * logins, browser switches, owner IDs, certificate and key, timezone), returns at the first
 * resolution error, then lists the variables and hands them to joinEnvLines. It also rewrites
 * request.WebServiceURL when a basic-authentication item exists, so both the caller and the
 * written URL see the credentials.
 */
#include "carrier/container_env.hpp"

#include <openssl/evp.h>

#include <map>
#include <utility>
#include <vector>

#include "carrier/env_value.hpp"
#include "carrier/form_logins.hpp"
#include "carrier/host_ids.hpp"
#include "config/config.hpp"
#include "extender/client.hpp"
#include "extender/kiosk_password.hpp"
#include "logging/logging.hpp"
#include "misc/text/read_text_file.hpp"
#include "net/runtime.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace carrier {
namespace {

using EnvLines = std::vector<std::pair<std::string, std::string>>;

// Logged once per build when any switch key or the timezone key is set in the configuration.
constexpr const char* kSwitchesOverridden =
    "url_bar, navi_bar, kiosk, dev tools, plugins, timezone and popup settings from host configuration UI are "
    "overridden from the carrier-config.toml.**** Recommended re-downloading carrier-config.toml for the host "
    "configuration UI settings to take effect. ****";

// Standard base64 with "=" padding and no line breaks, as EVP_EncodeBlock writes it. The buffer
// holds 4 characters per started 3-byte group (5 bytes give 4*((5+2)/3) = 8) and is cut to the
// count the call returns.
std::string base64Std(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Replaces the five HTML-special characters by entities; every other byte passes unchanged, so
// multibyte UTF-8 is kept as it is.
std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string truth(bool value) { return value ? "true" : "false"; }

// line is the variable's name in the file, key the configuration key that overrides it, requested
// the server's value from the dial request.
struct BrowserSwitch {
  const char* line;
  const char* key;
  bool requested;
};

std::vector<BrowserSwitch> browserSwitches(const extender_protocol::CarrierDialRequest& r) {
  return {{"MORVANE_ENABLE_URLBAR", "web_container.enable_urlbar", r.BrowserUrlBar},
          {"MORVANE_ENABLE_NAVIBAR", "web_container.enable_navibar", r.BrowserNaviBar},
          {"MORVANE_AUTOHIDE_NAVIBAR", "web_container.autohide_navibar", r.BrowserNaviBarAutoHide},
          {"MORVANE_KIOSK_MODE", "web_container.kiosk_mode", r.BrowserKioskMode},
          {"MORVANE_ENABLE_DEVTOOLS", "web_container.enable_devtools", r.BrowserDevTools},
          {"MORVANE_ENABLE_POPUPS", "web_container.enable_popups", r.BrowserPopups},
          {"MORVANE_ENABLE_WEB_COMPATIBILITY_MODE", "web_container.enable_web_compatibility_mode",
           r.BrowserWebCompatibleMode}};
}

// Each switch's value by its line name: the configuration's where it has the key, else the
// server's.
std::map<std::string, std::string> resolveSwitches(const extender_protocol::CarrierDialRequest& request) {
  // The timezone key counts toward the warning, though it is resolved in resolveTimezone and not
  // here.
  bool overridden = config::HasSetting("web_container.timezone");
  auto switches = browserSwitches(request);
  for (const auto& s : switches) overridden = overridden || config::HasSetting(s.key);
  if (overridden) logging::Warningf(kSwitchesOverridden);
  std::map<std::string, std::string> values;
  for (const auto& s : switches) {
    // The configuration wins key by key: a request with BrowserKioskMode true and
    // web_container.kiosk_mode set to false gives "false".
    values[s.line] = truth(config::HasSetting(s.key) ? config::GetBool(s.key) : s.requested);
  }
  return values;
}

// Configuration first, then the profile, then the host's zone, then "UTC". A configured empty
// string does not fall back to the profile; it goes straight to the host's zone.
std::string resolveTimezone(const ProfileData& profile) {
  std::string zone = config::HasSetting("web_container.timezone") ? config::GetString("web_container.timezone")
                                                                  : profile.Timezone;
  if (!zone.empty()) return zone;
  logging::Warningf("user didn't pass a timezone; using carrier timezone instead");
  auto [local, err] = resolveLocalTimezone();
  if (err) {
    logging::Warningf("couldn't resolve the local timezone: %v, using UTC", err);
    return "UTC";
  }
  return local;
}

// An empty file is refused with `emptyError`, as though it were missing.
errors::Result<std::string> readWholeFile(const std::string& path, const char* emptyError) {
  auto [text, err] = misc::ReadTextFile(path);
  if (err) return err;
  if (text.empty()) return errors::New(emptyError);
  return text;
}

// The escaped domains joined by commas, e.g. {"a.com", "b&c"} gives "a.com,b&amp;c"; empty when
// the profile lists none.
std::string allowedDomains(const ProfileData& profile) {
  if (profile.AllowedDomains.empty()) logging::Infof("No local proxy traffic restrictions enabled");
  std::string joined;
  for (const auto& domain : profile.AllowedDomains) {
    std::string escaped = htmlEscape(domain);
    logging::Debugf("Adding allowed domain %s", textfmt::Clip(escaped));
    if (!joined.empty()) joined += ',';
    joined += escaped;
  }
  logging::Debugf("Role name used: '%s'", textfmt::Clip(profile.RoleName));
  return joined;
}

// Stops at the first refused value and names its variable, e.g. "the value of TZ holds a line
// break"; no partial text is returned.
errors::Result<std::string> joinEnvLines(const EnvLines& lines) {
  std::string text;
  for (const auto& [name, value] : lines) {
    if (auto problem = EnvValueProblem(value); !problem.empty()) {
      return textfmt::Errorf("the value of %s %s", name, problem);
    }
    text += name + "=" + value + "\n";
  }
  return text;
}

}  // namespace

errors::Result<std::string> BuildContainerEnv(extender_protocol::CarrierDialRequest& request,
                                              const ProfileData& profile, const ContainerEnvInputs& inputs) {
  // Uses the service URL as it came, before basic credentials are put into it below.
  FormLogins logins = resolveFormLogins(profile.Items, request.WebServiceURL);
  std::string formInput = base64Std(EncodeParams(logins.params));

  logging::Debugf("ContainerSessionID: %s", request.ContainerSessionID);
  logging::Debugf("WebProxyCert: %s", textfmt::Clip(profile.WebProxyCert));
  std::string proxyCert = base64Std(profile.WebProxyCert);
  logging::Debugf("encoded: %s", textfmt::Clip(proxyCert));
  // Defaults 18080, 18443 and 18444 apply when the keys are absent; the websocket port is not
  // logged.
  std::int64_t httpPort = config::GetIntWithDefault("web_container.http_proxy_port", 18080);
  std::int64_t httpsPort = config::GetIntWithDefault("web_container.https_proxy_port", 18443);
  std::int64_t websocketPort = config::GetIntWithDefault("web_container.websocket_proxy_port", 18444);
  logging::Infof("Enabled HTTP proxy via %s:%d", textfmt::Clip(profile.WebProxyAddr), httpPort);
  logging::Infof("Enabled HTTPS proxy via %s:%d", textfmt::Clip(profile.WebProxyAddr), httpsPort);

  auto switches = resolveSwitches(request);
  // Must run before the lines are listed, so MORVANE_WEBURL carries the credentials; the request
  // itself is changed too.
  if (!logins.basicCreds.empty()) request.WebServiceURL = fillBasicAuthCreds(request.WebServiceURL, logins.basicCreds);
  std::string trustedCert = base64Std(config::GetString("web_container.TRUSTED_CA_CRT"));
  std::string domains = allowedDomains(profile);

  // Any error here returns before a line is built, so no environment is written with missing IDs,
  // certificate or key.
  auto [owner, ownerErr] = resolveUserAndGroupIDs();
  if (ownerErr) return ownerErr;
  auto [cert, certErr] = readWholeFile(inputs.certFile, "container rdp certificate not available");
  if (certErr) return certErr;
  auto [key, keyErr] = readWholeFile(inputs.keyFile, "container rdp private key not available");
  if (keyErr) return keyErr;
  std::string zone = resolveTimezone(profile);

  // The order here is the order of the file. Each switches[...] lookup finds a key resolveSwitches
  // always sets, so none inserts an empty value.
  EnvLines lines{
      {"MORVANE_USER", "kiosk"},
      {"MORVANE_PASSWORD", inputs.kioskPassword},
      {"MORVANE_SESSION", request.ContainerSessionID},
      {"MORVANE_WEBURL", request.WebServiceURL},
      {"MORVANE_INPUT", formInput},
      {"MORVANE_CERT", proxyCert},
      {"PROXY_ADDRESS", profile.WebProxyAddr},
      {"MORVANE_HTTP_PROXY_PORT", std::to_string(httpPort)},
      {"MORVANE_HTTPS_PROXY_PORT", std::to_string(httpsPort)},
      {"MORVANE_WEBSOCKET_PROXY_PORT", std::to_string(websocketPort)},
      {"DISPLAY", ":10"},
      {"MORVANE_ENABLE_URLBAR", switches["MORVANE_ENABLE_URLBAR"]},
      {"MORVANE_ENABLE_NAVIBAR", switches["MORVANE_ENABLE_NAVIBAR"]},
      {"MORVANE_AUTOHIDE_NAVIBAR", switches["MORVANE_AUTOHIDE_NAVIBAR"]},
      {"MORVANE_KIOSK_MODE", switches["MORVANE_KIOSK_MODE"]},
      {"MORVANE_ENABLE_DEVTOOLS", switches["MORVANE_ENABLE_DEVTOOLS"]},
      {"MORVANE_ENABLE_POPUPS", switches["MORVANE_ENABLE_POPUPS"]},
      {"MORVANE_TRUSTED_CERT", trustedCert},
      {"MORVANE_ROLE_NAME", profile.RoleName},
      {"MORVANE_PROXY_ALLOWED_DOMAINS", domains},
      {"MORVANE_ENABLE_WEB_COMPATIBILITY_MODE", switches["MORVANE_ENABLE_WEB_COMPATIBILITY_MODE"]},
      {"MORVANE_FILE_TRANSFER_ENABLED", truth(!profile.DisableFileTransfers)},
      {"HOST_OS_MORVANE_USER_ID", std::to_string(owner.uid)},
      {"HOST_OS_DOCKER_GROUP_ID", std::to_string(owner.gid)},
      {"MORVANE_RDP_CERT", base64Std(cert)},
      {"MORVANE_RDP_KEY", base64Std(key)},
      {"TZ", zone},
      {"IDLE_TIME_LIMIT", std::to_string(request.WebIdleTimeLimit.value)},
  };
  return joinEnvLines(lines);
}

// The password is awaited first; its error ends the call before anything is built.
boost::asio::awaitable<errors::Result<std::string>> resolveEnvVariablesForContainer(
    extender::Client& client, extender_protocol::CarrierDialRequest& request, const ProfileData& profile) {
  auto asking = extender::ResolveKioskPassword(client, request.ContainerSessionID);
  auto [password, err] = co_await std::move(asking);
  if (err) co_return err;
  ContainerEnvInputs inputs{std::move(password), client.DockerContainerCertFileName, client.DockerContainerKeyFileName};
  // The lambda holds references: inputs lives in this coroutine's frame until building completes,
  // and request and profile must outlive the whole call.
  auto building = net::OnBlockingPool([&request, &profile, &inputs] { return BuildContainerEnv(request, profile, inputs); });
  co_return co_await std::move(building);
}

}  // namespace carrier
