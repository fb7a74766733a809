/*
 * Shared fixture for the certificate-validity tests. ValidationTest starts an HTTPS test server
 * that serves the extender CA list and that CA's revocation list. It writes a certificate to a
 * temporary file and runs extenderutil::checkCertificateValidity on it. The World of CAs is built
 * once per process and shared. Each test gets its own server, directory and trust anchors, and may
 * serve a different list at kServerCRL before checking.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "extenderutil/cert_validation.hpp"
#include "support.hpp"
#include "support/certs/https_test_server.hpp"
#include "support/certs/test_ca.hpp"

namespace certs_test {

inline const std::string kCAs = "/authorizer/api/v1/extender/cas";
// The list path sits under the CA list path, with the id "ca-1" that the constructor gives the
// extender CA in CAList.
inline const std::string kServerCRL = kCAs + "/ca-1/crl";

inline std::string CAList(const std::string& id, const std::string& certBase64) {
  // Only the id and the base64 certificate vary; the other JSON fields are fixed filler.
  return R"([{"id":")" + id + R"(","group_id":"g","type":"ssh-rsa","size":2048,"public_key":"","comment":"c",)"
         R"("public_key_string":"","x509_certificate":")" + certBase64 + R"("}])";
}

inline testca::CertSpec Agent(std::string subject = "/OU=Morvane Zirovize gw1/CN=host1") {
  testca::CertSpec spec;
  spec.subject = std::move(subject);
  return spec;
}

// The server side: its own TLS certificate from the API CA, the extender CA in its CA list and
// that CA's revocation list.
struct World {
  testca::TestCA apiCA{"/CN=API CA"};
  testca::TestCA extenderCA{"/O=Server/CN=Extender CA"};
  testca::Issued tlsCert = apiCA.Issue([] {
    testca::CertSpec s;
    s.subject = "/CN=localhost";
    s.dnsNames = {"localhost"};
    s.ipAddresses = {"127.0.0.1"};
    return s;
  }());
  // Because the name matches, a list signed by this CA names the right issuer and can only fail on
  // its signature.
  testca::TestCA otherCA{"/O=Server/CN=Extender CA"};  // same name, other key
};

inline const World& Shared() {
  static const World w;
  return w;
}

inline testca::TestResponse Body(std::string body) { return {200, {}, std::move(body)}; }

// Checks a certificate file against a live CA list and revocation-list server.
class ValidationTest : public testing::Test {
 protected:
  ValidationTest() {
    // Every test starts with a current list that revokes nothing. A test serves kServerCRL again
    // to replace it.
    server.Serve(kCAs, {200, {}, CAList("ca-1", testca::Base64(w.extenderCA.DER()))});
    server.Serve(kServerCRL, {200, {}, w.extenderCA.CRL({})});
  }

  errors::Error Check(const testca::Issued& cert, std::string agentName = "gw1") {
    return CheckFile(cert.PEM(), std::move(agentName));
  }

  errors::Error CheckFile(const std::string& contents, std::string agentName = "gw1",
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    certs_test::WriteFile(dir / "a.crt", contents);
    extenderutil::ValidityCheck check;
    check.CAListURL = server.NamedURL(kCAs);
    check.TrustAnchors = anchors;
    check.AgentName = std::move(agentName);
    check.Timeout = timeout;
    return Await(extenderutil::checkCertificateValidity((dir / "a.crt").string(), check));
  }

  // "<nil>" stands for no error, so tables can compare one string either way.
  std::string Error(const errors::Error& err) { return err ? err.Message() : "<nil>"; }

  const World& w = Shared();
  TempDir dir;
  testca::HttpsTestServer server{w.tlsCert.PEM(), w.tlsCert.KeyPEM()};
  std::string anchors = w.apiCA.PEM();
};

}  // namespace certs_test
