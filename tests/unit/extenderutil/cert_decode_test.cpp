#include "extenderutil/cert_decode.hpp"

#include <openssl/err.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// A version 2 list from an empty issuer with no next update, signed with nothing, whose issuing
// distribution point extension holds NULL instead of its SEQUENCE.
const std::string kUnreadableExtension(
    "\x30\x40"
    "\x30\x2f"
    "\x02\x01\x01"
    "\x30\x0a\x06\x08\x2a\x86\x48\xce\x3d\x04\x03\x02"
    "\x30\x00"
    "\x17\x0d" "991231235959Z"
    "\xa0\x0d\x30\x0b\x30\x09\x06\x03\x55\x1d\x1c\x04\x02\x05\x00"
    "\x30\x0a\x06\x08\x2a\x86\x48\xce\x3d\x04\x03\x02"
    "\x03\x01\x00",
    66);

// Whatever the bytes, OpenSSL's error queue is left empty: a TLS call on the same thread would
// take a leftover entry for its own failure.
TEST(DecodeCRL, LeavesNoOpenSSLErrorBehind) {
  struct Case {
    const char* name;
    std::string der;
    const char* error;  // the start of the message; empty for a list that decodes
  } cases[] = {
      {"unreadable extension", kUnreadableExtension, ""},
      {"unreadable extension, then more", kUnreadableExtension + '\0', "failed to decode CRL: trailing data"},
      {"not DER", "-----BEGIN X509 CRL-----", "failed to decode CRL: "},
      {"empty", "", "failed to decode CRL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    auto [crl, err] = extenderutil::decodeCRL(c.der);
    EXPECT_EQ(ERR_peek_error(), 0u);
    if (*c.error == '\0') {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(crl);
    } else {
      EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
    }
  }
}

}  // namespace
