/*
 * Holds the fixed table of every configuration key with the type its getter asks for and, for some
 * number keys, the range the start-up accepts, and answers lookups against it. The table and the
 * section list derived from it are function-local statics built on first use, and every name is a
 * view of a string literal, so returned pointers and views stay valid for the whole run. Lookups
 * compare lower-cased names, while the table keeps the documented spelling for messages. The two
 * number helpers apply a key's Range: one says whether a value passes unchanged, the other gives
 * the value the agent ends up using.
 */
#include "configcheck/key_table.hpp"

#include <algorithm>
#include <limits>

#include "config/store.hpp"

namespace configcheck {
namespace {

// The upper bound for keys that have only a lower limit, so any number from the lower limit up to
// the largest int64 passes.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The start-up's own replacements and clamps; see the comments of packaging/example-config.toml.
constexpr Range kSecondsOr300{1, kMax, 300, true};
// With zeroAsksForDefault set, 0 counts as taken as written, yet EffectiveNumber still maps it to
// 10 because 0 lies below lo and instead is set; -3 also becomes 10 but is reported as not taken
// as written.
constexpr Range kSecondsOr10{1, kMax, 10, true};
// There is no replacement here, so a negative value is clamped to 0 rather than replaced.
constexpr Range kKeepalive{0, kMax, 0};
// Unlike kSecondsOr10, 0 is not a documented request for the default: EffectiveNumber(0) still
// gives 10, but TakenAsWritten(0) is false.
constexpr Range kUdpTimeout{1, kMax, 10};
constexpr Range kMaxRelays{1, kMax, 100000, true};
// Without instead, out-of-range values are clamped: 100 becomes 4096 and 2000000 becomes 1048576.
constexpr Range kBufferSize{4096, 1048576, std::nullopt};
constexpr Range kFileSizeKiB{0, 8388608, std::nullopt};
constexpr Range kTriggerDelay{1000, 60000, std::nullopt};

}  // namespace

// Order matters only to KnownSections, which lists sections in the order their first key appears
// here.
const std::vector<KnownKey>& KnownKeys() {
  using enum KeyType;
  static const std::vector<KnownKey> keys = {
      {"morvane_public_endpoint", Text, {}},
      {"morvane_extender_service_enabled", Flag, {}},
      {"morvane_instance_extender_service_endpoint", Text, {}},
      {"morvane_ssh_proxy_enabled", Flag, {}},
      {"morvane_instance_ssh_proxy_endpoint", Text, {}},
      {"morvane_ssh_mitm_enabled", Flag, {}},
      {"morvane_instance_ssh_mitm_endpoint", Text, {}},
      {"morvane_rdp_proxy_enabled", Flag, {}},
      {"morvane_instance_rdp_proxy_endpoint", Text, {}},
      {"morvane_rdp_mitm_enabled", Flag, {}},
      {"morvane_instance_rdp_mitm_endpoint", Text, {}},
      {"morvane_instance_endpoints", List, {}},
      {"API_CA_CRT", Text, {}},
      {"auth_credentials_client_id", Text, {}},
      {"auth_credentials_client_secret", Text, {}},
      {"ws_handshake_timeout_sec", Number, kSecondsOr10},
      {"ws_keepalive_interval_sec", Number, kKeepalive},
      {"retry_interval", Number, kSecondsOr300},
      {"connectivity_check_timeout_sec", Number, kSecondsOr10},
      {"enable_ha_mode", Flag, {}},
      {"known_lb_cookies", Text, {}},
      {"max_instances", Number, {}},
      {"lb_cookie_refresh_interval", Number, {}},
      {"status_reporting_interval_sec", Number, {}},
      {"udp_connection_timeout_sec", Number, kUdpTimeout},
      {"max_relays", Number, kMaxRelays},
      {"allow_connect_to_loopback", Flag, {}},
      {"allow_connect_to_local_addresses", Flag, {}},
      {"target_blacklist", Text, {}},
      {"extender_name", Text, {}},
      {"carrier_name", Text, {}},
      {"certificate_file", Text, {}},
      {"private_key_file", Text, {}},
      {"certificate_subject_alt_names", Text, {}},
      {"morvane_deployment_proxy_enabled", Flag, {}},
      {"host_deployment_listen_address", Text, {}},
      {"verify_disk_mounts", List, {}},

      {"tls.insecure", Flag, {}},
      {"tls.insecure_verify", Flag, {}},
      {"tls.trust_anchors_file", Text, {}},
      {"tls.append_to_system_trust_anchors", Flag, {}},
      {"tls.max_conns_per_host", Number, {}},
      {"tls.minVersion", Text, {}},
      {"tls.cipherSuites", List, {}},

      {"shared.syslog_protocol", Text, {}},
      {"shared.syslog_address", Text, {}},
      {"shared.audit_event_syslog_protocol", Text, {}},
      {"shared.audit_event_syslog_address", Text, {}},
      {"shared.send_audit_events_to_syslog", Flag, {}},
      {"shared.send_audit_events_to_stdout", Flag, {}},
      {"shared.send_regular_events_to_stdout", Flag, {}},
      {"shared.send_regular_events_to_syslog", Flag, {}},
      {"shared.audit_event_format", Text, {}},

      {"restapi.client_cert_auth_required", Flag, {}},
      {"restapi.client_cert_subject_name", Text, {}},
      {"restapi.client_trust_anchors_file", Text, {}},

      {"remote_upgrades.allow_remote_upgrades", Flag, {}},
      {"remote_upgrades.require_signature", Flag, {}},

      {"metrics.listen_address", Text, {}},

      {"morvane_webapps_enabled", Flag, {}},
      {"container_service_type", Text, {}},
      {"enable_podman_debug_logs", Flag, {}},
      {"morvane_docker_binary_path", Text, {}},
      {"morvane_docker_image_path", Text, {}},
      {"docker_network_enabled", Flag, {}},
      {"docker_container_subnet_cidr", Text, {}},
      {"docker_container_ip_range_cidr", Text, {}},
      {"additional_params", Text, {}},

      {"web_container.web_container_listen_port_min", Number, {}},
      {"web_container.web_container_listen_port_max", Number, {}},
      {"web_container.http_proxy_port", Number, {}},
      {"web_container.https_proxy_port", Number, {}},
      {"web_container.websocket_proxy_port", Number, {}},
      {"web_container.TRUSTED_CA_CRT", Text, {}},
      {"web_container.timezone", Text, {}},
      {"web_container.enable_urlbar", Flag, {}},
      {"web_container.enable_navibar", Flag, {}},
      {"web_container.autohide_navibar", Flag, {}},
      {"web_container.kiosk_mode", Flag, {}},
      {"web_container.enable_devtools", Flag, {}},
      {"web_container.enable_popups", Flag, {}},
      {"web_container.enable_web_compatibility_mode", Flag, {}},
      {"web_container.container_image", Text, {}},

      {"web_browsers.default", Text, {}},
      {"web_browsers.firefox", Text, {}},
      {"web_browsers.chromium", Text, {}},

      {"web_filetransfer.enable_file_transfer", Flag, {}},
      {"web_filetransfer.morvane_file_transfer_dir", Text, {}},
      {"web_filetransfer.max_buffer_size", Number, kBufferSize},
      {"web_filetransfer.max_file_size_in_kb", Number, kFileSizeKiB},
      {"web_filetransfer.file_transfer_trigger_delay", Number, kTriggerDelay},
      {"web_filetransfer.morvane_user_id", Number, {}},
      {"web_filetransfer.docker_group_id", Number, {}},
  };
  return keys;
}

// A linear scan that lower-cases each table name on every call; the first match wins and the
// pointer refers into the static table.
const KnownKey* FindKnownKey(std::string_view name) {
  std::string lower = config::LowerCase(name);
  for (const auto& key : KnownKeys()) {
    if (config::LowerCase(key.name) == lower) return &key;
  }
  return nullptr;
}

// Built once from the part before the first dot of each dotted name, without duplicates; for this
// table that gives tls, shared, restapi, remote_upgrades, metrics, web_container, web_browsers,
// web_filetransfer, while undotted keys add nothing.
const std::vector<std::string_view>& KnownSections() {
  static const std::vector<std::string_view> sections = [] {
    std::vector<std::string_view> out;
    for (const auto& key : KnownKeys()) {
      auto dot = key.name.find('.');
      if (dot == std::string_view::npos) continue;
      auto section = key.name.substr(0, dot);
      if (std::find(out.begin(), out.end(), section) == out.end()) out.push_back(section);
    }
    return out;
  }();
  return sections;
}

// Both bounds are inclusive; for kUdpTimeout 0 gives false, for kSecondsOr300 0 gives true, and
// 301 gives true for both.
bool TakenAsWritten(const Range& range, std::int64_t value) {
  return (value >= range.lo && value <= range.hi) || (value == 0 && range.zeroAsksForDefault);
}

// A key without a range, such as max_instances, gets its value back unchanged.
std::int64_t EffectiveNumber(const KnownKey& key, std::int64_t value) {
  if (!key.range) return value;
  const Range& r = *key.range;
  if (value >= r.lo && value <= r.hi) return value;
  // retry_interval = -5 yields 300 from instead; a file_transfer_trigger_delay of 500 has no
  // instead and is clamped to 1000.
  return r.instead ? *r.instead : std::clamp(value, r.lo, r.hi);
}

}  // namespace configcheck
