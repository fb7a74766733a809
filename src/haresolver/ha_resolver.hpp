#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "haresolver/resolver.hpp"
#include "net/https_request.hpp"

namespace haresolver {

struct Params {
  // The service's status URL.
  std::string APIEndPoint;
  // PEM; the only trust anchor of the requests.
  std::string TrustAnchorCertificate;
  bool TLSInsecure = false;
  // Names of the load balancer's cookies, taken as they are.
  std::vector<std::string> KnownCookies;
  // Requests of one resolution.
  std::int64_t MaxInstances = 16;
};

// Asks the status endpoint over fresh connections, so that the load balancer may send each
// request to another instance; its cookies tell how to reach each instance again.
class HAResolver final : public Resolver {
 public:
  HAResolver(Params params, std::shared_ptr<net::HttpsClient> httpsClient);

  boost::asio::awaitable<errors::Result<Instances>> ResolveHAInstances() override;
  boost::asio::awaitable<errors::Result<std::optional<Cookie>>> VerifyHAInstance(
      std::string appId, std::optional<Cookie> cookie) override;

 private:
  boost::asio::awaitable<errors::Result<Instances>> fetchHTTPSCookies();

  Params params_;
  std::shared_ptr<net::HttpsClient> httpsClient_;
  std::set<std::string> knownLBCookies_;
};

errors::Result<std::shared_ptr<HAResolver>> NewHAResolver(Params params);

}  // namespace haresolver
