/*
 * Reads X.509 certificates from PEM or DER text: FirstPemBlock decodes the first PEM block into
 * its type and DER bytes, and ParseX509PEMCertificate checks that type before parseDERCertificate
 * decodes the bytes, which must be used up exactly.
 */
#include "tlsbase/pem_certificate.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <string>

#include "tlsbase/openssl_error.hpp"

namespace tlsbase {

errors::Result<X509Ptr> parseDERCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return {nullptr, errors::New("x509: malformed certificate: " + OpenSSLErrorText("bad DER"))};
  // d2i_X509 advances p past the bytes it used, so a certificate followed by extra bytes is
  // refused.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return {nullptr, errors::New("x509: trailing data")};
  }
  return {std::move(cert), {}};
}

std::optional<PemBlock> FirstPemBlock(std::string_view pem) {
  // BIO_new_mem_buf takes an int length.
  if (pem.size() > INT_MAX) return std::nullopt;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  bool found = bio && PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1;
  // A missing block leaves an error in OpenSSL's queue; clearing it keeps later error text from
  // reporting it.
  ERR_clear_error();
  std::optional<PemBlock> block;
  if (found) block = PemBlock{name, std::string(reinterpret_cast<char*>(data), length)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

errors::Result<X509Ptr> ParseX509PEMCertificate(std::string_view pem) {
  auto block = FirstPemBlock(pem);
  if (!block || block->type != "CERTIFICATE") return {nullptr, errors::New("not in pem format")};
  return parseDERCertificate(block->der);
}

}  // namespace tlsbase
