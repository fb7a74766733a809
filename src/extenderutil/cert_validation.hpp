#pragma once

#include <openssl/x509.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/error.hpp"
#include "extenderutil/cert_decode.hpp"
#include "net/https_request.hpp"
#include "tlsbase/openssl_ptr.hpp"

// Whether a stored certificate may be kept: PEM, the agent's name, its dates, not self-signed,
// issued by one of the server's CAs and not revoked.
namespace extenderutil {

struct ValidityCheck {
  std::string CAListURL;
  std::string TrustAnchors;  // PEM
  std::string AgentName;
  bool Insecure = false;  // skip server certificate verification
  std::chrono::milliseconds Timeout{std::chrono::seconds(10)};  // per request
};

boost::asio::awaitable<errors::Error> checkCertificateValidity(std::string certFile, ValidityCheck check);

bool isSelfSigned(X509* cert);

// The two names' encodings are the same bytes.
bool sameRawName(const X509_NAME* a, const X509_NAME* b);

// The server's CA list: identifier to certificate.
boost::asio::awaitable<errors::Result<CAMap>> fetchCAs(const net::HttpsClient& client, std::string url);

// The CA of the map that issued and signed the certificate.
std::optional<std::pair<std::string, X509*>> findIssuer(const CAMap& cas, X509* cert);

// A list past its next update counts as not fetched.
boost::asio::awaitable<errors::Result<tlsbase::X509CrlPtr>> fetchCRL(const net::HttpsClient& client, std::string url);
// The list must be in the issuer's name and signed with its key.
errors::Error checkCRL(X509_CRL* crl, X509* issuer, const ASN1_INTEGER* serial);

// The URIs of the certificate's CRL distribution points, in order.
std::vector<std::string> crlDistributionPoints(X509* cert);

// The server's CRL of one CA: the CA list URL with the identifier and "crl" joined to its path.
errors::Result<std::string> serverCRLURL(std::string_view caListURL, std::string_view caID);

}  // namespace extenderutil
