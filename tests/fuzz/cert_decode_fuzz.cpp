// Reads arbitrary bytes as a PEM certificate, a DER certificate and a DER revocation list. Each
// gives an object that encodes again or an error of the reader's own, and leaves nothing in
// OpenSSL's error queue for the next TLS call to trip over.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "extenderutil/cert_decode.hpp"

namespace {

bool DerError(const std::string& m) {
  return m == "x509: trailing data" || m.starts_with("x509: malformed certificate: ");
}

void Certificate(const errors::Result<tlsbase::X509Ptr>& read, bool pem) {
  if (ERR_peek_error() != 0) __builtin_trap();
  if (read.err) {
    const std::string& m = read.err.Message();
    if (!DerError(m) && !(pem && m == "not in pem format")) __builtin_trap();
    return;
  }
  if (!read.value || i2d_X509(read.value.get(), nullptr) <= 0) __builtin_trap();
  ERR_clear_error();
}

void RevocationList(std::string_view der) {
  auto [crl, err] = extenderutil::decodeCRL(der);
  if (ERR_peek_error() != 0) __builtin_trap();
  if (err) {
    const std::string& m = err.Message();
    if (!m.starts_with("failed to decode CRL: ") && !m.starts_with("CRL has expired: ")) __builtin_trap();
    return;
  }
  if (!crl || i2d_X509_CRL(crl.get(), nullptr) <= 0) __builtin_trap();
  ERR_clear_error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Certificate(extenderutil::ParseX509PEMCertificate(bytes), true);
  Certificate(extenderutil::parseDERCertificate(bytes), false);
  RevocationList(bytes);
  return 0;
}
