#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// An HTTP(S) server on 127.0.0.1 for the CA list and revocation-list endpoints, with broken
// answers on demand. It runs on a thread of its own and answers one request per connection.
namespace testca {

struct TestRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;
};

struct TestResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Read the request, then never answer.
  bool hang = false;
};

using Handler = std::function<TestResponse(const TestRequest&)>;

class HttpsTestServer {
 public:
  // TLS with this certificate chain and key; both empty: plain HTTP.
  HttpsTestServer(std::string certPEM, std::string keyPEM);
  ~HttpsTestServer();

  // Answers requests whose path (query excluded) is `path`; others get 404.
  void Handle(const std::string& path, Handler handler);
  void Serve(const std::string& path, TestResponse response);

  // "https://127.0.0.1:port" followed by the path.
  std::string URL(const std::string& path = "") const;
  // The same with "localhost" as host.
  std::string NamedURL(const std::string& path = "") const;
  unsigned short Port() const { return port_; }
  // Requests seen for the path.
  int Hits(const std::string& path) const;

 private:
  void Accept();
  void Serve(boost::asio::ip::tcp::socket socket);
  std::pair<Handler, bool> Find(const std::string& path);

  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  mutable std::mutex m_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, int> hits_;
  std::thread thread_;
};

}  // namespace testca
