/*
 * Decides whether the stored certificate may be kept. checkCertificateValidity runs the local
 * checks first: PEM, subject OU, dates and self-signature. It then builds an HTTPS client from the
 * trust anchors, fetches the server's CA list, finds the issuer, obtains a CRL from the
 * certificate's distribution points or else from the server, and checks the serial against it. The
 * first failing step's error is returned.
 */
#include <openssl/err.h>

#include <boost/url/parse.hpp>
#include <cctype>

#include "extenderutil/cert_context.hpp"
#include "extenderutil/cert_validation.hpp"
#include "logging/logging.hpp"
#include "misc/text/read_text_file.hpp"
#include "net/runtime.hpp"
#include "secsh/pkix_name.hpp"
#include "textfmt/textfmt.hpp"

namespace extenderutil {
namespace {

std::string Scheme(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  std::string scheme = parsed->scheme();
  // Lowercased so "HTTP" and "http" compare alike; an unparseable URL gives empty text and is
  // skipped.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

// The CRL named by the distribution points; none when there are none or one fails.
boost::asio::awaitable<tlsbase::X509CrlPtr> distributionPointCRL(const net::HttpsClient& client, X509* cert) {
  tlsbase::X509CrlPtr held;
  for (const std::string& point : crlDistributionPoints(cert)) {
    std::string scheme = Scheme(point);
    if (scheme != "http" && scheme != "https") continue;
    auto fetched = co_await fetchCRL(client, point);
    if (fetched.err && scheme == "http") fetched = co_await fetchCRL(client, "https" + point.substr(4));
    if (fetched.err) {
      logging::Errorf("%s", fetched.err.Message());
      // One failing point discards any list already fetched, so the caller falls back to the
      // server's CRL.
      co_return nullptr;
    }
    // With several points, the last one fetched is the one used.
    held = std::move(fetched.value);
  }
  co_return held;
}

}  // namespace

bool isSelfSigned(X509* cert) {
  if (!sameRawName(X509_get_subject_name(cert), X509_get_issuer_name(cert))) return false;
  EVP_PKEY* own = X509_get0_pubkey(cert);
  // Matching names are not enough; the certificate must also verify under its own key.
  bool verifies = own && X509_verify(cert, own) == 1;
  ERR_clear_error();
  return verifies;
}

boost::asio::awaitable<errors::Error> checkCertificateValidity(std::string certFile, ValidityCheck check) {
  logging::Debugf("Validating %s", certFile);
  auto read = [&certFile] { return misc::ReadTextFile(certFile); };
  auto [pem, readErr] = co_await net::OnBlockingPool(read);
  if (readErr) co_return readErr;
  auto [cert, parseErr] = ParseX509PEMCertificate(pem);
  if (parseErr) co_return parseErr;

  auto subject = secsh::NameFromX509(X509_get_subject_name(cert.get()));
  if (subject.OrganizationalUnit.empty()) co_return errors::New("cannot validate certificate: no subject OU set");
  // Only the first OU is checked, and it needs to end with the agent name rather than equal it.
  if (!subject.OrganizationalUnit[0].ends_with(check.AgentName)) {
    co_return errors::New("cannot validate certificate: certificate subject do not match");
  }
  if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) > 0) co_return errors::New("certificate is not yet valid");
  if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) < 0) co_return errors::New("certificate has expired");
  if (isSelfSigned(cert.get())) co_return errors::New("certificate is self signed");

  net::HttpsClientOptions options;
  options.Roots = net::TrustPool::FromPEM(check.TrustAnchors);
  // Anchors are required even when verification is skipped.
  if (options.Roots.Empty()) co_return errors::New("cannot validate certificate: no trust anchors");
  options.InsecureSkipVerify = check.Insecure;
  options.Timeout = check.Timeout;
  auto [client, clientErr] = net::HttpsClient::New(std::move(options));
  if (clientErr) co_return textfmt::Errorf("cannot validate certificate: %w", clientErr);

  auto [cas, casErr] = co_await fetchCAs(*client, check.CAListURL);
  if (casErr) co_return textfmt::Errorf("cannot validate certificate: %w", casErr);
  auto issuer = findIssuer(cas, cert.get());
  if (!issuer) co_return errors::New("cannot validate certificate: no CA certificate available");

  tlsbase::X509CrlPtr crl = co_await distributionPointCRL(*client, cert.get());
  // The server URL is built from the issuer's identifier in the CA list; failing to build or fetch
  // it gives the same message.
  if (!crl) {
    auto [url, urlErr] = serverCRLURL(check.CAListURL, issuer->first);
    if (urlErr) co_return errors::New("certificate validation failed: no CRL available");
    auto [serverCRL, fetchErr] = co_await fetchCRL(*client, url);
    if (fetchErr) co_return errors::New("certificate validation failed: no CRL available");
    crl = std::move(serverCRL);
  }
  // Whichever source supplied the list, it is checked against the issuer found in the CA list.
  if (auto err = checkCRL(crl.get(), issuer->second, X509_get0_serialNumber(cert.get()))) {
    co_return textfmt::Errorf("certificate validation failed: %w", err);
  }
  co_return errors::Error();
}

boost::asio::awaitable<errors::Error> CertContext::CheckCertificateValidity(std::string caListURL,
                                                                            std::string trustAnchors,
                                                                            std::string agentName,
                                                                            bool insecure) const {
  ValidityCheck check;
  check.CAListURL = std::move(caListURL);
  check.TrustAnchors = std::move(trustAnchors);
  check.AgentName = std::move(agentName);
  check.Insecure = insecure;
  // This is not a coroutine itself: it returns the awaitable of checkCertificateValidity, whose
  // by-value parameters copy the file name into the coroutine frame.
  return checkCertificateValidity(CertFileName, std::move(check));
}

}  // namespace extenderutil
