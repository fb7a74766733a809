#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/certs/https_test_server.hpp"
#include "support/certs/loopback_pki.hpp"
#include "support/certs/test_ca.hpp"

// Server instances behind one status URL, as a load balancer shows them: a request that carries
// an instance's pinning cookie goes to that instance, any other to the next one in turn.
namespace hatest {

inline const std::string kStatusPath = "/ssh-proxy/api/v1/status";

struct Instance {
  // What the instance answers: its reply body, status and Set-Cookie headers.
  std::string body;
  std::vector<std::string> setCookies;
  unsigned status = 200;
  // The Cookie header text that leads to it ("SRV=a"); empty: no pinning.
  std::string pin;
};

// An instance that names itself `appId` and is pinned by the cookie `cookieName`=`appId`.
inline Instance Pinned(const std::string& appId, const std::string& cookieName = "SRV") {
  return {R"({"version":"7.1","status":"ok","app_id":")" + appId + R"("})",
          {cookieName + "=" + appId + "; Path=/; HttpOnly"},
          200,
          cookieName + "=" + appId};
}

// An instance without a balancer in front.
inline Instance Bare(const std::string& appId) {
  return {R"({"version":"7.1","status":"ok","app_id":")" + appId + R"("})", {}, 200, ""};
}

inline const testca::LoopbackPki& SharedPki() {
  static const testca::LoopbackPki pki("/CN=HA CA");
  return pki;
}

class Balancer {
 public:
  explicit Balancer(std::vector<Instance> instances) : instances_(std::move(instances)) {
    server_.Handle(kStatusPath, [this](const testca::TestRequest& request) {
      std::lock_guard lock(m_);
      cookies_.push_back(request.Header("Cookie"));
      const Instance& chosen = Choose(request.Header("Cookie"));
      testca::TestResponse response;
      response.status = chosen.status;
      response.headers = {{"Content-Type", "application/json"}};
      for (const auto& c : chosen.setCookies) response.headers.emplace_back("Set-Cookie", c);
      response.body = chosen.body;
      return response;
    });
  }

  std::string URL() const { return server_.URL(kStatusPath); }
  int Hits() const { return server_.Hits(kStatusPath); }
  // The Cookie header of every request, in order.
  std::vector<std::string> CookiesSent() const {
    std::lock_guard lock(m_);
    return cookies_;
  }

 private:
  const Instance& Choose(const std::string& cookie) {
    for (const auto& instance : instances_) {
      if (!instance.pin.empty() && instance.pin == cookie) return instance;
    }
    return instances_[next_++ % instances_.size()];
  }

  testca::HttpsTestServer server_{SharedPki().server.PEM(), SharedPki().server.KeyPEM()};
  mutable std::mutex m_;
  std::vector<Instance> instances_;
  std::vector<std::string> cookies_;
  std::size_t next_ = 0;
};

}  // namespace hatest
