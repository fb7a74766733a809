#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// An HTTP(S) server on 127.0.0.1 for the CA list and revocation-list endpoints and the other REST
// paths of the server, with broken answers on demand. It runs on a thread of its own and keeps a
// connection open while the client asks for it.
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
  // Interim (1xx) answers sent first, each a head with a Link field.
  std::vector<unsigned> interim = {};
  // Read the request, then never answer.
  bool hang = false;
  // Send the head and half of the body, then close the connection.
  bool cutBody = false;
  // Send the head and half of the body, then neither the rest nor a close.
  bool stallBody = false;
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
  // Connections accepted so far, and the most that were open at once.
  int Connections() const;
  int MostOpenConnections() const;

 private:
  struct Serving;
  std::unique_ptr<Serving> serving_;
  unsigned short port_ = 0;
};

}  // namespace testca
