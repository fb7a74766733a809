/*
 * Parses the PEM certificate and passes its notAfter time, converted with timegm as UTC, to the
 * process metrics; a parse or time-conversion failure returns silently.
 */
#include "extenderutil/cert_expiry.hpp"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>

#include "extenderutil/cert_decode.hpp"
#include "metrics/registry.hpp"

namespace extenderutil {

void publishCertificateExpiry(std::string_view pem) {
  auto [cert, err] = ParseX509PEMCertificate(pem);
  if (err) return;
  std::tm end{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &end) != 1) return;
  metrics::Process().SetCertificateExpiry(timegm(&end));
}

}  // namespace extenderutil
