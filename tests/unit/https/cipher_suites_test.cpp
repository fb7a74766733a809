/*
 * Checks convertCipherSuite's name-to-number table, the default suite list, the OpenSSL cipher
 * string built from suite numbers, and AllowsHttp2.
 */
#include <gtest/gtest.h>

#include "https/cipher_suites.hpp"

namespace {

TEST(CipherSuitesTest, ConvertsTheTwentyOneNamesExactly) {
  const std::vector<std::pair<std::string, std::uint16_t>> names = {
      {"TLS_FALLBACK_SCSV", 0x5600},
      {"TLS_AES_128_GCM_SHA256", 0x1301},
      {"TLS_AES_256_GCM_SHA384", 0x1302},
      {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
      {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F},
      {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035},
      {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C},
      {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C},
      {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", 0xCCA8},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", 0xCCA9},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C},
      // Case counts, and nothing else is known.
      {"tls_ecdhe_rsa_with_aes_128_gcm_sha256", 0},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0},
      {"", 0},
  };
  // Each name must give its number exactly; the last three give 0, differing from a known name in
  // letter case or suffix, or being empty.
  for (const auto& [name, number] : names) EXPECT_EQ(https::convertCipherSuite(name), number) << name;
  // The default list holds the six ECDHE GCM and ChaCha20-Poly1305 suites, in this order.
  EXPECT_EQ(https::DefaultCipherSuites(), (std::vector<std::uint16_t>{0xC02F, 0xC030, 0xC02B, 0xC02C, 0xCCA8, 0xCCA9}));
}

TEST(CipherSuitesTest, OpenSSLListHoldsOnlyTheTls12SuitesAndHttp2NeedsAes128Gcm) {
  EXPECT_EQ(https::OpenSSLCipherList(https::DefaultCipherSuites()),
            "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305");
  // The fallback signal and the TLS 1.3 suite are left out, since the list carries only TLS 1.2
  // and older suites, so only the RSA suite remains, in OpenSSL's spelling.
  EXPECT_EQ(https::OpenSSLCipherList({0x5600, 0x1301, 0x002F}), "AES128-SHA");
  // A list holding only TLS 1.3 suites gives an empty string.
  EXPECT_EQ(https::OpenSSLCipherList({0x1302}), "");
  EXPECT_TRUE(https::AllowsHttp2(https::DefaultCipherSuites()));
  // AllowsHttp2 holds once an ECDHE AES-128-GCM suite is present, here 0xC02B next to a CBC suite.
  // AES-256-GCM, ChaCha20 or TLS 1.3 suites alone do not satisfy it, and neither does an empty
  // list.
  EXPECT_TRUE(https::AllowsHttp2({0x002F, 0xC02B}));
  EXPECT_FALSE(https::AllowsHttp2({0x002F, 0xC030, 0xCCA8, 0x1301}));
  EXPECT_FALSE(https::AllowsHttp2({}));
}

}  // namespace
