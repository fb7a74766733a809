/*
 * Builds the HTTPS client on the shared TLS context and logs every redirect it follows.
 */
#include "https/https_client.hpp"

#include "logging/logging.hpp"
#include "textfmt/clip.hpp"
#include "tlsconfig/tlsconfig.hpp"

namespace https {

errors::Result<std::shared_ptr<net::HttpsClient>> NewHttpsClient() {
  auto [context, err] = tlsconfig::Get();
  // A bad TLS configuration is logged here as well as returned.
  if (err) {
    logging::Errorf("%s", err);
    return {nullptr, err};
  }
  net::HttpsClientOptions options;
  options.Timeout = std::chrono::seconds(60);
  options.OnRedirect = redirectPolicyFN;
  // The client shares the context's lifetime through the aliasing pointer.
  std::shared_ptr<SSL_CTX> tls(context, context->native_handle());
  return {std::make_shared<net::HttpsClient>(std::move(options), std::move(tls)), {}};
}

void redirectPolicyFN(const net::HttpsRequest& next, const std::vector<std::string>& via) {
  // The protocol text is fixed, and URLs are clipped before they are logged.
  logging::Debugf("Redirect: %v %s To: '%v'", next.Method, "HTTP/1.1", textfmt::Clip(next.URL));
  for (const auto& url : via) logging::Debugf("  Via: '%v'", textfmt::Clip(url));
}

}  // namespace https
