#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "errors/error.hpp"
#include "httpserver/request.hpp"
#include "net/https_request.hpp"

namespace deployproxy {

struct DeployServerParams {
  std::string ListenAddress;
  std::string CertFile;
  std::string KeyFile;
  std::string APIEndPoint;
  std::string APITrustAnchor;
  std::string ClientID;
  std::string ClientSecret;
};

// The proxy's routes and forwarding. Nothing in it changes once made, so requests share it.
class DeployServer {
 public:
  // `client` forwards the requests; getTransport makes the one the proxy uses.
  DeployServer(DeployServerParams params, std::shared_ptr<const net::HttpsClient> client);

  // The router: the five routes go to defaultHandler, other paths get 404 and other methods 405.
  boost::asio::awaitable<httpserver::Response> Route(httpserver::Request request) const;

  // Forwards one request to `path` below the public endpoint and gives back the answer.
  boost::asio::awaitable<httpserver::Response> defaultHandler(httpserver::Request request, std::string path) const;

  // "Basic " and the Base64 of "<client id>:<client secret>".
  const std::string& getExtenderAuthorization() const;

  const DeployServerParams& Params() const { return params_; }

 private:
  const DeployServerParams params_;
  const std::shared_ptr<const net::HttpsClient> client_;
  // The public endpoint as a URL, and the credentials: made once, not for every request.
  const std::string endpoint_;
  const std::string authorization_;
};

// The forwarding client: only the given trust anchors, verification skipped only with
// tls.insecure, no proxy, at most 10 redirects, 60 seconds per request, at most
// tls.max_conns_per_host connections per host, reused.
errors::Result<std::shared_ptr<const net::HttpsClient>> getTransport(const std::string& trustAnchors);

// Serves the proxy on the listen address until the listener stops, and gives its error.
boost::asio::awaitable<errors::Error> ServeDeployRequests(DeployServerParams params);

// Serves the proxy; when the listener stops, writes its error to standard output and ends the
// process with status 1.
boost::asio::awaitable<void> NewDeployServer(DeployServerParams params);

}  // namespace deployproxy
