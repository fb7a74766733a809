/*
 * Covers the revocation side of validation: building the server's per-CA CRL address, reading
 * distribution-point URIs out of a certificate, fetching a DER list and checking that a list
 * really comes from the issuing CA before searching it for a serial number. fetchCRL hands the
 * body to decodeCRL, so a stale list comes back as a fetch error.
 */
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url.hpp>

#include "extenderutil/cert_validation.hpp"
#include "textfmt/textfmt.hpp"

namespace extenderutil {
namespace {

// Removes "." and empty segments and resolves ".." the way path cleaning does.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t at = 0;
  // Using <= lets the segment after the last slash be read; with no slash left, end becomes the
  // path length and at moves past it. Example: "/a/./b/../c" gives "/a/c".
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(at, end - at);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    at = end + 1;
  }
  std::string out;
  for (auto s : segments) out.append("/").append(s);
  return out.empty() ? "/" : out;
}

}  // namespace

errors::Result<std::string> serverCRLURL(std::string_view caListURL, std::string_view caID) {
  auto parsed = boost::urls::parse_uri(caListURL);
  if (!parsed) return {{}, textfmt::Errorf("invalid URL %q", caListURL)};
  // The identifier is one path segment, whatever it holds.
  std::string segment = boost::urls::encode(caID, boost::urls::pchars);
  // Dots are unreserved and survive encoding, so a lone "." or ".." is percent-encoded here to
  // keep CleanPath from treating the identifier as a path step.
  if (segment == "." || segment == "..") segment = segment == "." ? "%2E" : "%2E%2E";
  boost::urls::url url(*parsed);
  // Example: a list URL path "/v1/cas/" and identifier "ab" give "/v1/cas/ab/crl"; the doubled
  // slash collapses, and host and query stay as parsed.
  url.set_encoded_path(CleanPath(std::string(url.encoded_path()) + "/" + segment + "/crl"));
  return {std::string(url.buffer()), {}};
}

std::vector<std::string> crlDistributionPoints(X509* cert) {
  std::vector<std::string> urls;
  // A certificate without the extension yields null, whose count is -1 in OpenSSL's stack
  // functions, so the loop is skipped and the free accepts null.
  auto* points = static_cast<STACK_OF(DIST_POINT)*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
  for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
    DIST_POINT* point = sk_DIST_POINT_value(points, i);
    // Only full names are read; a point given as a name relative to the issuer is skipped.
    if (!point->distpoint || point->distpoint->type != 0) continue;
    GENERAL_NAMES* names = point->distpoint->name.fullname;
    for (int k = 0; k < sk_GENERAL_NAME_num(names); ++k) {
      GENERAL_NAME* name = sk_GENERAL_NAME_value(names, k);
      if (name->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
      urls.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)), ASN1_STRING_length(uri));
    }
  }
  CRL_DIST_POINTS_free(points);
  // Extension decoding failures leave entries on the OpenSSL error queue; clearing it keeps them
  // from being blamed on a later call.
  ERR_clear_error();
  return urls;
}

boost::asio::awaitable<errors::Result<tlsbase::X509CrlPtr>> fetchCRL(const net::HttpsClient& client, std::string url) {
  using R = errors::Result<tlsbase::X509CrlPtr>;
  // A named request: GCC 12 mishandles braced temporaries inside co_await expressions.
  net::HttpsRequest request;
  request.URL = std::move(url);
  auto [response, err] = co_await client.Do(std::move(request));
  if (err) co_return R{nullptr, textfmt::Errorf("failed to fetch CRL: %w", err)};
  // Any status other than 200 counts as a failure.
  if (response.StatusCode != 200) co_return R{nullptr, textfmt::Errorf("failed to fetch CRL: %s", response.Status)};
  co_return decodeCRL(response.Body);
}

errors::Error checkCRL(X509_CRL* crl, X509* issuer, const ASN1_INTEGER* serial) {
  uint32_t flags = X509_get_extension_flags(issuer);
  const char* problem = nullptr;
  if (!sameRawName(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer))) {
    problem = "the list was not issued by the certificate's CA";
  } else if ((X509_get_version(issuer) == X509_VERSION_3 && !(flags & EXFLAG_BCONS)) ||
             ((flags & EXFLAG_BCONS) && !(flags & EXFLAG_CA)) ||
             ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(issuer) & KU_CRL_SIGN))) {
    problem = "the issuer may not sign revocation lists";
  } else if (EVP_PKEY* key = X509_get0_pubkey(issuer); !key) {
    problem = "unknown public key algorithm";
  } else if (X509_CRL_verify(crl, key) != 1) {
    problem = "signature does not verify";
  }
  // Cleared on every path, success included, since a failed key lookup or verification queues
  // errors.
  ERR_clear_error();
  if (problem) return textfmt::Errorf("failed to check CRL: %s", problem);

  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl);
  // The signature is already checked, so a serial match alone means revoked; a list with no
  // revoked entries gives a null stack, which the loop skips.
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
    if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i)), serial) == 0) {
      return errors::New("certificate has been revoked");
    }
  }
  return {};
}

}  // namespace extenderutil
