#include "deployproxy/deploy_server.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdio>
#include <vector>

#include "config/config.hpp"
#include "deployproxy/request_dump.hpp"
#include "deployproxy/routes.hpp"
#include "https/listen_and_serve.hpp"
#include "logging/logging.hpp"
#include "logging/sink.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"
#include "tlsconfig/tlsconfig.hpp"

namespace deployproxy {
namespace {

constexpr std::string_view kAuthorizationHeader = "X-Morvane-Zirovize-Authorization";
constexpr std::chrono::seconds kForwardTimeout{60};
constexpr int kMaxRedirects = 10;
// The most of a forwarded body that the debug log shows.
constexpr std::size_t kLoggedBodyBytes = 64 * 1024;

// The five routes carry a form or a small JSON document, or no body at all.
httpserver::Limits ListenerLimits() {
  httpserver::Limits limits;
  // One field as long as the forwarding can carry, with room for the rest.
  limits.headerBytes = 128 * 1024;
  limits.bodyBytes = 1u << 20;
  limits.connectionBytes = 4u << 20;
  limits.serverBytes = 32u << 20;
  limits.maxConnections = 256;
  return limits;
}

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The dumps cost more than the forwarding itself: they are made only when they are logged.
bool DebugLogged() { return logging::GetLevel() == logging::Level::Debug; }

httpserver::Response PlainAnswer(unsigned status, std::string body) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

// Whether a server may read `name` as the credentials' header: servers that keep header names
// as variables read an underscore as a hyphen.
bool NamesTheCredentials(std::string_view name) {
  if (name.size() != kAuthorizationHeader.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i] == '_' ? '-' : name[i];
    if (std::tolower(static_cast<unsigned char>(c)) != std::tolower(static_cast<unsigned char>(kAuthorizationHeader[i]))) {
      return false;
    }
  }
  return true;
}

// The incoming headers under their canonical names, the last value of each, in order of first
// appearance, then the agent's credentials, which replace any that the host sent. Cookie fields
// are joined with "; ", as HTTP/2 clients split the one header into several. The connection's
// own fields stay behind, and so does Expect: the body goes along at once, and an interim
// answer must not be taken for the server's.
std::vector<net::HttpHeader> ForwardedHeaders(std::vector<net::HttpHeader>& incoming, const std::string& authorization) {
  std::vector<net::HttpHeader> out;
  out.reserve(incoming.size() + 1);
  for (auto& h : incoming) {
    std::string name = canonicalHeaderKey(h.Name);
    if (!httpserver::IsEndToEndField(name) || name == "Expect" || NamesTheCredentials(name)) continue;
    // A request has a handful of fields: a scan costs less than a map.
    auto seen = std::find_if(out.begin(), out.end(), [&name](const net::HttpHeader& o) { return o.Name == name; });
    if (seen == out.end()) {
      out.push_back({std::move(name), std::move(h.Value)});
    } else if (name == "Cookie") {
      seen->Value.append("; ").append(h.Value);
    } else {
      seen->Value = std::move(h.Value);
    }
  }
  out.push_back({std::string(kAuthorizationHeader), authorization});
  return out;
}

std::string HostOf(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed ? net::ParseHttpTarget(*parsed).hostHeader : std::string();
}

}  // namespace

DeployServer::DeployServer(DeployServerParams params, std::shared_ptr<const net::HttpsClient> client)
    : params_(std::move(params)),
      client_(std::move(client)),
      endpoint_(params_.APIEndPoint.starts_with("http") ? params_.APIEndPoint : "https://" + params_.APIEndPoint),
      authorization_("Basic " + Base64(params_.ClientID + ":" + params_.ClientSecret)) {}

const std::string& DeployServer::getExtenderAuthorization() const { return authorization_; }

boost::asio::awaitable<httpserver::Response> DeployServer::Route(httpserver::Request request) const {
  auto match = matchRoute(request.Method, request.Path());
  if (match.kind == RouteMatch::NotFound) co_return PlainAnswer(404, "404 page not found\n");
  if (match.kind == RouteMatch::MethodNotAllowed) {
    auto answer = PlainAnswer(405, "405 method not allowed\n");
    answer.Headers.push_back({"Allow", std::string(match.allow)});
    co_return answer;
  }
  // The path as received, unless it took cleaning to match: the server then gets the route
  // itself, never a path that it might read differently.
  std::string_view received = request.Path();
  std::string_view trimmed = received.size() > 1 && received.back() == '/' ? received.substr(0, received.size() - 1)
                                                                          : received;
  std::string path(trimmed == match.path ? received : match.path);
  co_return co_await defaultHandler(std::move(request), std::move(path));
}

boost::asio::awaitable<httpserver::Response> DeployServer::defaultHandler(httpserver::Request request,
                                                                          std::string path) const {
  if (request.BodyErr) {
    logging::Errorf("Incoming request failed: '%s'", request.BodyErr);
    if (request.BodyErr.Is(httpserver::ErrBodyTooLarge())) {
      co_return PlainAnswer(413, "request body larger than 1 MiB: not forwarded\n");
    }
  } else if (DebugLogged()) {
    logging::Debugf("Incoming request:\n%s\n",
                    formatRequest(request.Method, request.Target, request.Proto, request.Host, request.Headers));
  }

  std::string url;
  url.reserve(endpoint_.size() + path.size());
  url.append(endpoint_).append(path);
  net::HttpsRequest outgoing{request.Method, url, ForwardedHeaders(request.Headers, getExtenderAuthorization()),
                             std::move(request.Body)};
  errors::Error invalid;
  if (auto parsed = boost::urls::parse_uri(url); !parsed) {
    invalid = textfmt::Errorf("parse %q: %s", url, parsed.error().message());
  } else {
    invalid = net::CheckHeaders(outgoing.Headers);
  }
  if (invalid) {
    logging::Errorf("Forwarded request failed: %s\n", invalid);
    co_return httpserver::Response{400, {}, {}};
  }

  if (DebugLogged()) {
    bool secretBody = path.starts_with(kTokenPath);
    logging::Debugf("Forwarded request:\n%s\n%s",
                    formatRequest(outgoing.Method, outgoing.URL, "HTTP/1.1", HostOf(url), outgoing.Headers),
                    secretBody ? std::string() : textfmt::Clip(outgoing.Body, kLoggedBodyBytes));
  }

  std::string method = outgoing.Method;
  auto [response, err] = co_await client_->Do(std::move(outgoing));
  if (err && err.Is(net::ErrResponseBody())) {
    logging::Errorf("Forwarded response failed: %s", err);
    co_return PlainAnswer(400, err.Message() + "\n");
  }
  if (err) {
    logging::Errorf("Forwarded request failed: %s", err);
    co_return PlainAnswer(502, err.Message() + "\n");
  }
  httpserver::Response answer{response.StatusCode, {}, std::move(response.Body)};
  answer.Headers.reserve(response.Headers.size());
  for (auto& h : response.Headers) answer.Headers.push_back({canonicalHeaderKey(h.Name), std::move(h.Value)});
  logging::Infof("Forwarded request %v %v %v \"%v\"", method, textfmt::Clip(url), "HTTP/1.1",
                 textfmt::Clip(response.Status));
  co_return answer;
}

errors::Result<std::shared_ptr<const net::HttpsClient>> getTransport(const std::string& trustAnchors) {
  net::HttpsClientOptions options;
  options.Roots = net::TrustPool::FromPEM(trustAnchors);
  options.InsecureSkipVerify = config::GetBoolWithDefault("tls.insecure", false);
  options.Timeout = kForwardTimeout;
  options.MaxRedirects = kMaxRedirects;
  options.SensitiveHeaders = {std::string(kAuthorizationHeader)};
  options.MaxConnsPerHost = static_cast<int>(tlsconfig::GetMaxConnsPerHost());
  auto [client, err] = net::HttpsClient::New(std::move(options));
  return {std::move(client), err};
}

boost::asio::awaitable<errors::Error> ServeDeployRequests(DeployServerParams params) {
  auto [client, err] = getTransport(params.APITrustAnchor);
  if (err) co_return err;
  auto server = std::make_shared<const DeployServer>(params, client);
  logging::Infof("Listening host deployment requests at %s", params.ListenAddress);
  httpserver::Handler handler = [server](httpserver::Request request) { return server->Route(std::move(request)); };
  co_return co_await https::ListenAndServeTLS(params.ListenAddress, params.CertFile, params.KeyFile, handler,
                                              ListenerLimits());
}

boost::asio::awaitable<void> NewDeployServer(DeployServerParams params) {
  auto err = co_await ServeDeployRequests(std::move(params));
  std::printf("Host deployment server error %s\n", err.Message().c_str());
  logging::ExitProcess(1);
}

}  // namespace deployproxy
