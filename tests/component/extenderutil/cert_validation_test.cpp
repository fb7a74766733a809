#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "validation_fixture.hpp"

namespace {

using certs_test::Agent;
using certs_test::Body;
using certs_test::CAList;
using certs_test::kCAs;
using certs_test::kServerCRL;
using certs_test::ValidationTest;
using certs_test::World;
using testca::CertSpec;
using testca::TestResponse;
using testing::HasSubstr;
using testing::StartsWith;
using namespace std::chrono_literals;

TEST_F(ValidationTest, CertificateIssuedByAListedCAAndNotRevokedIsKept) {
  EXPECT_EQ(Error(Check(w.extenderCA.Issue(Agent()))), "<nil>");
  // Any unit that ends with the agent name; an empty agent name matches every unit.
  EXPECT_EQ(Error(Check(w.extenderCA.Issue(Agent("/OU=xgw1/CN=h")))), "<nil>");
  EXPECT_EQ(Error(Check(w.extenderCA.Issue(Agent("/OU=anything/CN=h")), "")), "<nil>");
  EXPECT_EQ(server.Hits(kServerCRL), 3);
}

struct FileCase {
  const char* name;
  std::function<std::string(const World&)> contents;
  const char* error;
};

class CertificateFileCases : public ValidationTest, public testing::WithParamInterface<FileCase> {};

TEST_P(CertificateFileCases, GiveTheirError) {
  EXPECT_THAT(Error(CheckFile(GetParam().contents(w))), StartsWith(GetParam().error));
}

CertSpec Dated(std::chrono::seconds from, std::chrono::seconds to, std::string subject = "/OU=Morvane Zirovize gw1/CN=h") {
  CertSpec s = Agent(std::move(subject));
  s.notBefore = from;
  s.notAfter = to;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CertificateFileCases,
    testing::Values(
        FileCase{"KeyBlockFirst", [](const World& w) { return w.tlsCert.KeyPEM() + w.extenderCA.Issue(Agent()).PEM(); },
                 "not in pem format"},
        FileCase{"NotPEM", [](const World&) { return std::string("just text\n"); }, "not in pem format"},
        FileCase{"Empty", [](const World&) { return std::string(); }, "not in pem format"},
        FileCase{"GarbageDER",
                 [](const World&) {
                   return "-----BEGIN CERTIFICATE-----\n" + testca::Base64("not a certificate") +
                          "\n-----END CERTIFICATE-----\n";
                 },
                 "x509: malformed certificate"},
        FileCase{"NoUnit", [](const World& w) { return w.extenderCA.Issue(Agent("/CN=h")).PEM(); },
                 "cannot validate certificate: no subject OU set"},
        FileCase{"NoUnitAndExpired", [](const World& w) { return w.extenderCA.Issue(Dated(-7200s, -3600s, "/CN=h")).PEM(); },
                 "cannot validate certificate: no subject OU set"},
        FileCase{"UnitEndsInOtherCase", [](const World& w) { return w.extenderCA.Issue(Agent("/OU=Morvane GW1/CN=h")).PEM(); },
                 "cannot validate certificate: certificate subject do not match"},
        FileCase{"OnlySecondUnitMatches",
                 [](const World& w) { return w.extenderCA.Issue(Agent("/OU=other/OU=gw1/CN=h")).PEM(); },
                 "cannot validate certificate: certificate subject do not match"},
        FileCase{"Expired", [](const World& w) { return w.extenderCA.Issue(Dated(-7200s, -3600s)).PEM(); },
                 "certificate has expired"},
        FileCase{"NotYetValid", [](const World& w) { return w.extenderCA.Issue(Dated(3600s, 7200s)).PEM(); },
                 "certificate is not yet valid"},
        FileCase{"SelfSigned", [](const World&) { return testca::SelfSigned(Agent()).PEM(); }, "certificate is self signed"},
        FileCase{"SelfSignedWithSha1",
                 [](const World&) {
                   auto s = Agent();
                   s.digest = "SHA1";
                   return testca::SelfSigned(s).PEM();
                 },
                 "certificate is self signed"},
        FileCase{"IssuerNotInTheList", [](const World& w) { return w.apiCA.Issue(Agent()).PEM(); },
                 "cannot validate certificate: no CA certificate available"},
        FileCase{"SameIssuerNameOtherKey", [](const World& w) { return w.otherCA.Issue(Agent()).PEM(); },
                 "cannot validate certificate: no CA certificate available"},
        FileCase{"SignedWithSha1",
                 [](const World& w) {
                   auto s = Agent();
                   s.digest = "SHA1";
                   return w.extenderCA.Issue(s).PEM();
                 },
                 "cannot validate certificate: no CA certificate available"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ValidationTest, NoTrustAnchors) {
  anchors = w.tlsCert.KeyPEM();
  EXPECT_EQ(Error(Check(w.extenderCA.Issue(Agent()))), "cannot validate certificate: no trust anchors");
}

struct ListCase {
  const char* name;
  std::function<TestResponse(const World&)> answer;
  const char* error;
};

class CAListCases : public ValidationTest, public testing::WithParamInterface<ListCase> {};

TEST_P(CAListCases, GiveTheirError) {
  server.Serve(kCAs, GetParam().answer(w));
  EXPECT_THAT(Error(Check(w.extenderCA.Issue(Agent()))), StartsWith(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CAListCases,
    testing::Values(
        ListCase{"EmptyBody", [](const World&) { return Body(""); }, "cannot validate certificate: no CA certificate available"},
        ListCase{"Null", [](const World&) { return Body("null"); }, "cannot validate certificate: no CA certificate available"},
        ListCase{"BadJSON", [](const World&) { return Body("[{"); }, "cannot validate certificate: failed to decode ca certs: "},
        ListCase{"NotAList", [](const World&) { return Body("{}"); }, "cannot validate certificate: failed to decode ca certs: "},
        ListCase{"SizeNotInteger",
                 [](const World& w) { return Body(R"([{"size":1.5,"x509_certificate":")" + testca::Base64(w.extenderCA.DER()) + "\"}]"); },
                 "cannot validate certificate: failed to decode ca certs: "},
        ListCase{"BadBase64", [](const World&) { return Body(CAList("ca-1", "!!notbase64")); },
                 "cannot validate certificate: failed to decode ca certs: illegal base64 data"},
        ListCase{"BadDER", [](const World&) { return Body(CAList("ca-1", testca::Base64("garbage"))); },
                 "cannot validate certificate: failed to decode ca certs: x509: malformed certificate"},
        ListCase{"OneBadEntryDropsAll",
                 [](const World& w) {
                   std::string good = CAList("ca-1", testca::Base64(w.extenderCA.DER()));
                   return Body(good.substr(0, good.size() - 1) + R"(,{"id":"x","x509_certificate":""}])");
                 },
                 "cannot validate certificate: failed to decode ca certs: x509: malformed certificate"},
        ListCase{"ServerError", [](const World&) { return TestResponse{500, {}, "boom"}; },
                 "cannot validate certificate: failed to get ca cert: 500 Internal Server Error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ValidationTest, CAListKeysMatchWithoutRegardToCase) {
  server.Serve(kCAs, Body(R"([{"ID":"ca-1","X509_Certificate":")" + testca::Base64(w.extenderCA.DER()) +
                          R"(","unknown":{"a":1}}])"));
  EXPECT_EQ(Error(Check(w.extenderCA.Issue(Agent()))), "<nil>");
}

TEST_F(ValidationTest, ServerCRLCases) {
  auto cert = w.extenderCA.Issue(Agent());
  long serial = ASN1_INTEGER_get(X509_get0_serialNumber(cert.cert.get()));

  server.Serve(kServerCRL, Body(w.extenderCA.CRL({serial + 1, serial})));
  EXPECT_EQ(Error(Check(cert)), "certificate validation failed: certificate has been revoked");

  server.Serve(kServerCRL, Body(w.extenderCA.CRL({serial}, testca::NewRsaKey())));
  EXPECT_THAT(Error(Check(cert)), StartsWith("certificate validation failed: failed to check CRL: "));

  std::string der = w.extenderCA.CRL({});
  server.Serve(kServerCRL, Body("-----BEGIN X509 CRL-----\n" + testca::Base64(der) + "\n-----END X509 CRL-----\n"));
  EXPECT_EQ(Error(Check(cert)), "certificate validation failed: no CRL available");

  server.Serve(kServerCRL, {404, {}, ""});
  EXPECT_EQ(Error(Check(cert)), "certificate validation failed: no CRL available");
}

TEST_F(ValidationTest, DistributionPointsComeFirst) {
  // The server's own CRL revokes everything, so passing proves it was not used.
  auto spec = Agent();
  spec.serial = 4242;
  server.Serve(kServerCRL, Body(w.extenderCA.CRL({4242})));
  server.Serve("/dp/crl", Body(w.extenderCA.CRL({})));
  // The http form reaches a TLS server and fails; the https form of the same URL answers.
  std::string https = server.URL("/dp/crl");
  spec.crlDistributionPoints = {"ldap://127.0.0.1/cn=crl", "http" + https.substr(5)};
  EXPECT_EQ(Error(Check(w.extenderCA.Issue(spec))), "<nil>");
  EXPECT_EQ(server.Hits("/dp/crl"), 1);
  EXPECT_EQ(server.Hits(kServerCRL), 0);
}

TEST_F(ValidationTest, AFailingDistributionPointDropsTheCRLAlreadyHeld) {
  auto spec = Agent();
  spec.serial = 4243;
  server.Serve("/dp/good", Body(w.extenderCA.CRL({})));
  spec.crlDistributionPoints = {server.URL("/dp/good"), server.URL("/dp/missing")};
  server.Serve(kServerCRL, Body(w.extenderCA.CRL({4243})));
  EXPECT_EQ(Error(Check(w.extenderCA.Issue(spec))), "certificate validation failed: certificate has been revoked");
  EXPECT_EQ(server.Hits("/dp/good"), 1);
  EXPECT_EQ(server.Hits(kServerCRL), 1);

  auto revokedAtPoint = Agent();
  revokedAtPoint.serial = 4244;
  server.Serve("/dp/revoking", Body(w.extenderCA.CRL({4244})));
  revokedAtPoint.crlDistributionPoints = {server.URL("/dp/revoking")};
  EXPECT_EQ(Error(Check(w.extenderCA.Issue(revokedAtPoint))), "certificate validation failed: certificate has been revoked");
}

TEST_F(ValidationTest, NoRequestOutlivesItsTimeLimit) {
  server.Serve(kCAs, [] {
    TestResponse r;
    r.hang = true;
    return r;
  }());
  auto start = std::chrono::steady_clock::now();
  auto err = CheckFile(w.extenderCA.Issue(Agent()).PEM(), "gw1", 1s);
  EXPECT_THAT(Error(err), AllOf(StartsWith("cannot validate certificate: failed to get ca certs: "), HasSubstr("timed out")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);

  auto spec = Agent();
  server.Serve(kCAs, Body(CAList("ca-1", testca::Base64(w.extenderCA.DER()))));
  server.Serve("/dp/hang", [] {
    TestResponse r;
    r.hang = true;
    return r;
  }());
  spec.crlDistributionPoints = {server.URL("/dp/hang")};
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Error(CheckFile(w.extenderCA.Issue(spec).PEM(), "gw1", 1s)), "<nil>");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(IssuerChecks, CAConstraintsAndKeyUsage) {
  struct Case {
    const char* name;
    bool basicConstraints;
    bool isCA;
    const char* keyUsage;
    bool issues;
    bool signsCRL;
  };
  for (auto c : {Case{"plain CA", true, true, "", true, true}, Case{"no basic constraints", false, false, "", false, false},
                 Case{"not a CA", true, false, "", false, false},
                 Case{"certificate signing only", true, true, "keyCertSign", true, false},
                 Case{"CRL signing only", true, true, "cRLSign", false, true}}) {
    CertSpec caSpec;
    caSpec.basicConstraints = c.basicConstraints;
    caSpec.isCA = c.isCA;
    caSpec.keyUsage = c.keyUsage;
    caSpec.subject = "/CN=Constrained";
    auto issuer = testca::SelfSigned(caSpec);
    // A CA object with that certificate, to sign with its key.
    extenderutil::CAMap cas;
    cas["id"] = tlsbase::X509Ptr(X509_dup(issuer.cert.get()));

    CertSpec leafSpec = Agent();
    auto leaf = testca::SelfSigned(leafSpec);  // replaced below by one issued by `issuer`
    X509_set_issuer_name(leaf.cert.get(), X509_get_subject_name(issuer.cert.get()));
    X509_sign(leaf.cert.get(), issuer.key.get(), EVP_sha256());
    EXPECT_EQ(extenderutil::findIssuer(cas, leaf.cert.get()).has_value(), c.issues) << c.name;

    // The same key and name as a CRL signer.
    testca::TestCA signer("/CN=Constrained");
    std::string der = signer.CRL({}, issuer.key);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    tlsbase::X509CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
    ASN1_INTEGER* serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(serial, 5);
    EXPECT_EQ(!extenderutil::checkCRL(crl.get(), issuer.cert.get(), serial), c.signsCRL) << c.name;
    ASN1_INTEGER_free(serial);
  }
}

TEST(ServerCRLURL, JoinsTheIdentifierAsOneSegment) {
  auto url = [](const char* base, const char* id) { return extenderutil::serverCRLURL(base, id).value; };
  EXPECT_EQ(url("https://h:8443/authorizer/api/v1/extender/cas", "ca-1"),
            "https://h:8443/authorizer/api/v1/extender/cas/ca-1/crl");
  EXPECT_EQ(url("https://h/a/./b//cas/", "x"), "https://h/a/b/cas/x/crl");
  EXPECT_EQ(url("https://h/cas", "../../x"), "https://h/cas/..%2F..%2Fx/crl");
  EXPECT_EQ(url("https://h/cas", ".."), "https://h/cas/%2E%2E/crl");
}

}  // namespace
