/*
 * Validates the resolver parameters and builds an HAResolver whose HTTPS client trusts the
 * configured anchor. NewHAResolver checks, in order, that cookie names are given, that the
 * endpoint is an http or https URI, and that a non-empty anchor parses as PEM. On the first
 * failure it returns a null resolver with that error.
 */
#include "haresolver/ha_resolver.hpp"

#include <boost/url/parse.hpp>

#include "https/https_client.hpp"
#include "logging/logging.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"
#include "tlsbase/pem_certificate.hpp"

namespace haresolver {

HAResolver::HAResolver(Params params, std::shared_ptr<net::HttpsClient> httpsClient)
    : params_(std::move(params)),
      httpsClient_(std::move(httpsClient)),
      knownLBCookies_(params_.KnownCookies.begin(), params_.KnownCookies.end()) {}

errors::Result<std::shared_ptr<HAResolver>> NewHAResolver(Params params) {
  if (params.KnownCookies.empty()) {
    auto err = errors::New("No known load balancer cookies specified");
    logging::Errorf("%v", err);
    return {nullptr, err};
  }

  // Relative references also parse; their scheme is empty, so the check below rejects them.
  auto parsed = boost::urls::parse_uri_reference(params.APIEndPoint);
  if (!parsed) return {nullptr, textfmt::Errorf("parse %q: %s", params.APIEndPoint, parsed.error().message())};
  if (parsed->scheme() != "https" && parsed->scheme() != "http") {
    auto err = textfmt::Errorf("Invalid APIEndPoint url '%s'", params.APIEndPoint);
    logging::Errorf("%v", err);
    return {nullptr, err};
  }

  // An empty anchor skips this check and is passed to TrustPool::FromPEM unchanged.
  if (!params.TrustAnchorCertificate.empty()) {
    auto [cert, certErr] = tlsbase::ParseX509PEMCertificate(params.TrustAnchorCertificate);
    if (certErr) {
      auto err = textfmt::Errorf("Invalid TrustAnchorCertificate: %v", certErr);
      logging::Errorf("%v", err);
      return {nullptr, err};
    }
  }

  auto [shared, sharedErr] = https::NewHttpsClient();
  // A failure to make either client also yields a null resolver, wrapping the cause with %w.
  if (sharedErr) return {nullptr, textfmt::Errorf("cannot make the HTTPS client: %w", sharedErr)};
  // Only the server's own CA is trusted here, whatever the tls.* keys say.
  auto [client, clientErr] =
      shared->WithTrust(net::TrustPool::FromPEM(params.TrustAnchorCertificate), params.TLSInsecure);
  if (clientErr) return {nullptr, textfmt::Errorf("cannot make the HTTPS client: %w", clientErr)};
  return {std::make_shared<HAResolver>(std::move(params), std::move(client)), {}};
}

}  // namespace haresolver
