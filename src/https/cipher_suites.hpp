#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace https {

// The IANA number of a cipher-suite name of the configuration (case counts); 0 when unknown.
std::uint16_t convertCipherSuite(std::string_view name);

// ECDHE with RSA or ECDSA, with AES-128-GCM, AES-256-GCM or ChaCha20-Poly1305.
const std::vector<std::uint16_t>& DefaultCipherSuites();

// The known names of the list under `key`, in order; the default list when none is known.
std::vector<std::uint16_t> GetCipherSuitesFromConfig(std::string_view key);

// OpenSSL's cipher string for the TLS 1.2 suites of the list, empty when it has none. TLS 1.3
// suites and the fallback signal have no place in it: TLS 1.3 keeps all of its own.
std::string OpenSSLCipherList(const std::vector<std::uint16_t>& suites);

// HTTP/2 over TLS 1.2 needs ECDHE with AES-128-GCM: 0xC02F or 0xC02B.
bool AllowsHttp2(const std::vector<std::uint16_t>& suites);

}  // namespace https
