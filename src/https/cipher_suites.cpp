/*
 * Maps configured cipher-suite names to their numbers through one table, which also gives each TLS
 * 1.2 suite its OpenSSL name. The list read from the configuration then drives both the OpenSSL
 * cipher string and the HTTP/2 check.
 */
#include "https/cipher_suites.hpp"

#include <algorithm>
#include <array>

#include "config/config.hpp"
#include "logging/logging.hpp"

namespace https {
namespace {

struct Suite {
  std::string_view name;
  std::uint16_t number;
  std::string_view openssl;  // empty: not a TLS 1.2 cipher
};

// Lookups scan this table in order; no entry has the number 0, which convertCipherSuite returns
// for an unknown name.
constexpr std::array<Suite, 21> kSuites{{
    {"TLS_FALLBACK_SCSV", 0x5600, ""},
    {"TLS_AES_128_GCM_SHA256", 0x1301, ""},
    {"TLS_AES_256_GCM_SHA384", 0x1302, ""},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, ""},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F, "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035, "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C, "AES128-SHA256"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C, "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D, "AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013, "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014, "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009, "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A, "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", 0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027, "ECDHE-RSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", 0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023, "ECDHE-ECDSA-AES128-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
}};

}  // namespace

std::uint16_t convertCipherSuite(std::string_view name) {
  for (const auto& suite : kSuites) {
    if (suite.name == name) return suite.number;
  }
  return 0;
}

// Built once on first use; GetCipherSuitesFromConfig returns a copy of it.
const std::vector<std::uint16_t>& DefaultCipherSuites() {
  static const std::vector<std::uint16_t> suites{0xC02F, 0xC030, 0xC02B, 0xC02C, 0xCCA8, 0xCCA9};
  return suites;
}

std::vector<std::uint16_t> GetCipherSuitesFromConfig(std::string_view key) {
  std::vector<std::uint16_t> suites;
  for (const auto& name : config::GetStringSlice(key)) {
    std::uint16_t number = convertCipherSuite(name);
    // Unknown names are dropped without a log line; duplicates stay, so a name listed twice
    // appears twice in the result.
    if (number == 0) continue;
    logging::ZETTrace(5, "Using cipher %s", name);
    suites.push_back(number);
  }
  // An empty or all-unknown list falls back to the default, so the result is never empty.
  if (suites.empty()) {
    logging::Debugf("Using default ciphers");
    return DefaultCipherSuites();
  }
  return suites;
}

std::string OpenSSLCipherList(const std::vector<std::uint16_t>& suites) {
  std::string list;
  for (auto number : suites) {
    // Numbers missing from the table and TLS 1.3 suites are skipped while order is kept: {0xC02F,
    // 0x1301, 0x009C} gives "ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256".
    auto it = std::find_if(kSuites.begin(), kSuites.end(), [number](const Suite& s) { return s.number == number; });
    if (it == kSuites.end() || it->openssl.empty()) continue;
    if (!list.empty()) list += ':';
    list += it->openssl;
  }
  return list;
}

// Either of the two numbers, anywhere in the list, is enough.
bool AllowsHttp2(const std::vector<std::uint16_t>& suites) {
  return std::find_if(suites.begin(), suites.end(), [](std::uint16_t n) { return n == 0xC02F || n == 0xC02B; }) !=
         suites.end();
}

}  // namespace https
