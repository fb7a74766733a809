/*
 * Finds, among a fetched set of CA certificates, the one that issued a given certificate. fetchCAs
 * downloads the set over HTTPS and decodes it. findIssuer then pairs a CA with the certificate by
 * exact issuer-name bytes and by SignedBy's checks on the CA and its signature.
 */
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "extenderutil/cert_validation.hpp"
#include "textfmt/textfmt.hpp"

namespace extenderutil {
namespace {

// The checks a parent makes before its signature on a certificate counts.
bool SignedBy(X509* cert, X509* parent) {
  uint32_t flags = X509_get_extension_flags(parent);
  // A version 3 parent must carry basic constraints, and those constraints must mark it as a CA. A
  // key-usage extension, if present, must allow certificate signing.
  if (X509_get_version(parent) == X509_VERSION_3 && !(flags & EXFLAG_BCONS)) return false;
  if ((flags & EXFLAG_BCONS) && !(flags & EXFLAG_CA)) return false;
  if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(parent) & KU_KEY_CERT_SIGN)) return false;
  EVP_PKEY* key = X509_get0_pubkey(parent);
  int digest = NID_undef;
  // A missing public key, unreadable signature details or a SHA-1 signature each reject the parent
  // before any verification takes place.
  if (!key || X509_get_signature_info(cert, &digest, nullptr, nullptr, nullptr) != 1 || digest == NID_sha1) {
    ERR_clear_error();
    return false;
  }
  bool ok = X509_verify(cert, key) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

boost::asio::awaitable<errors::Result<CAMap>> fetchCAs(const net::HttpsClient& client, std::string url) {
  // A named request: GCC 12 mishandles braced temporaries inside co_await expressions.
  net::HttpsRequest request;
  request.URL = std::move(url);
  auto [response, err] = co_await client.Do(std::move(request));
  if (err) co_return errors::Result<CAMap>{{}, textfmt::Errorf("failed to get ca certs: %w", err)};
  if (response.StatusCode != 200) {
    co_return errors::Result<CAMap>{{}, textfmt::Errorf("failed to get ca cert: %s", response.Status)};
  }
  co_return decodeCAs(response.Body);
}

bool sameRawName(const X509_NAME* a, const X509_NAME* b) {
  const unsigned char *derA = nullptr, *derB = nullptr;
  size_t lengthA = 0, lengthB = 0;
  // Compares the DER encodings byte for byte, so names that differ only in string encoding do not
  // match.
  bool same = X509_NAME_get0_der(a, &derA, &lengthA) == 1 && X509_NAME_get0_der(b, &derB, &lengthB) == 1 &&
              lengthA == lengthB && std::memcmp(derA, derB, lengthA) == 0;
  ERR_clear_error();
  return same;
}

std::optional<std::pair<std::string, X509*>> findIssuer(const CAMap& cas, X509* cert) {
  // Returns the first match in the map's iteration order; the returned pointer comes from that map
  // entry.
  for (const auto& [id, ca] : cas) {
    if (sameRawName(X509_get_subject_name(ca.get()), X509_get_issuer_name(cert)) && SignedBy(cert, ca.get())) {
      return std::make_pair(id, ca.get());
    }
  }
  return std::nullopt;
}

}  // namespace extenderutil
