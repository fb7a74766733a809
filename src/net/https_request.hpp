#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "net/http_cookie.hpp"
#include "net/http_target.hpp"

// HTTP(S) requests to the server: own trust anchors, host name check, one overall time limit.
namespace net {

namespace asio = boost::asio;

class ConnectionPool;
class RequestDeadlines;

struct HttpsRequest {
  std::string Method = "GET";
  std::string URL;
  std::vector<HttpHeader> Headers;
  std::string Body;
};

struct HttpsResponse {
  unsigned StatusCode = 0;
  // The code, a blank and the reason phrase: "200 OK".
  std::string Status;
  std::vector<HttpHeader> Headers;
  std::string Body;
  // Name and value of each valid Set-Cookie header, in order.
  std::vector<HttpCookie> Cookies;
  // Where the answer came from, after redirects.
  std::string URL;

  // The first value of a header, matched without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
};

// Certificates parsed from PEM text, to be the only trust anchors of a client.
class TrustPool {
 public:
  // Every CERTIFICATE block that parses; other blocks are skipped.
  static TrustPool FromPEM(std::string_view pem);
  bool Empty() const { return count_ == 0; }
  int Size() const { return count_; }
  void AddTo(X509_STORE* store) const;

 private:
  std::string pem_;
  int count_ = 0;
};

// Called before each redirect is followed, with the next request and the URLs already visited.
using RedirectObserver = std::function<void(const HttpsRequest& next, const std::vector<std::string>& via)>;

struct HttpsClientOptions {
  // The only trust anchors.
  TrustPool Roots;
  bool InsecureSkipVerify = false;
  // For the whole request, redirects included; zero means none.
  std::chrono::milliseconds Timeout{0};
  // Redirects followed in a row before the request fails.
  int MaxRedirects = 10;
  // When set, redirects are not limited and each one is reported here first.
  RedirectObserver OnRedirect;
  // Above zero: connections of a request's first hop are kept for the next request to the host,
  // and at most this many are open to one host at once; more requests wait for one.
  int MaxConnsPerHost = 0;
  // More headers that a redirect to another host leaves behind, as it does Authorization and
  // cookies.
  std::vector<std::string> SensitiveHeaders;
};

// The cause of a failure after the response's head came in: its body could not be read whole.
const errors::Error& ErrResponseBody();

class HttpsClient {
 public:
  static errors::Result<std::shared_ptr<HttpsClient>> New(HttpsClientOptions options);

  // Sends the request on a fresh or kept connection per hop, never through a proxy, on a strand of the
  // caller's executor; a transport failure, a time-out or too many redirects is an error,
  // any HTTP status is a response.
  asio::awaitable<errors::Result<HttpsResponse>> Do(HttpsRequest request) const;

  // The same time limit and redirect handling over new TLS settings: these roots only, TLS 1.2
  // at least, verification skipped when asked.
  errors::Result<std::shared_ptr<HttpsClient>> WithTrust(TrustPool roots, bool insecureSkipVerify) const;

  HttpsClient(HttpsClientOptions options, std::shared_ptr<SSL_CTX> tls);

 private:
  // Shared with the requests in flight, which may outlive the client.
  std::shared_ptr<const HttpsClientOptions> options_;
  std::shared_ptr<SSL_CTX> tls_;
  std::shared_ptr<ConnectionPool> pool_;
  std::shared_ptr<RequestDeadlines> deadlines_;
};

}  // namespace net
