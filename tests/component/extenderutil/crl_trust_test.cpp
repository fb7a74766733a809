#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "logging/logging.hpp"
#include "validation_fixture.hpp"

namespace {

using certs_test::Agent;
using certs_test::Body;
using certs_test::kServerCRL;
using certs_test::ValidationTest;
using certs_test::World;
using testing::ContainsRegex;
using testing::HasSubstr;
using namespace std::chrono_literals;

// The server's own list for the issuer, in every shape that must not vouch for a certificate.
struct ServerListCase {
  const char* name;
  std::function<std::string(const World&)> list;
  const char* error;
};

class ServerListCases : public ValidationTest, public testing::WithParamInterface<ServerListCase> {};

TEST_P(ServerListCases, GiveTheirResult) {
  server.Serve(kServerCRL, Body(GetParam().list(w)));
  EXPECT_EQ(Error(Check(w.extenderCA.Issue(Agent()))), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerListCases,
    testing::Values(
        ServerListCase{"Current", [](const World& w) { return w.extenderCA.CRL({}); }, "<nil>"},
        ServerListCase{"NextUpdateStillAhead",
                       [](const World& w) { return w.extenderCA.CRL({}, nullptr, "SHA256", 120s); }, "<nil>"},
        // An old list replayed after its successor is out: treated like no list at all.
        ServerListCase{"NextUpdatePassed", [](const World& w) { return w.extenderCA.CRL({}, nullptr, "SHA256", -60s); },
                       "certificate validation failed: no CRL available"},
        // Signed with the issuer's key but in another CA's name.
        ServerListCase{
            "OtherIssuerName",
            [](const World& w) { return testca::TestCA("/O=Server/CN=Other CA").CRL({}, w.extenderCA.Self().key); },
            "certificate validation failed: failed to check CRL: the list was not issued by the "
            "certificate's CA"},
        ServerListCase{"OtherIssuerKey", [](const World& w) { return w.otherCA.CRL({}); },
                       "certificate validation failed: failed to check CRL: signature does not verify"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the check logged, without dates.
template <class F>
std::string LoggedBy(F body) {
  logging::SetShouldWeLogToStdout(true);
  testing::internal::CaptureStderr();
  body();
  return std::regex_replace(testing::internal::GetCapturedStderr(),
                            std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )", std::regex::multiline), "");
}

TEST_F(ValidationTest, AnExpiredDistributionPointListFallsBackToTheServerList) {
  // The server's list revokes the certificate: the outcome shows which list was used.
  auto spec = Agent();
  spec.serial = 4245;
  server.Serve(kServerCRL, Body(w.extenderCA.CRL({4245})));
  server.Serve("/dp/old", Body(w.extenderCA.CRL({}, nullptr, "SHA256", -3600s)));
  spec.crlDistributionPoints = {server.URL("/dp/old")};
  auto cert = w.extenderCA.Issue(spec);

  std::string result;
  std::string log = LoggedBy([&] { result = Error(Check(cert)); });
  EXPECT_EQ(result, "certificate validation failed: certificate has been revoked");
  EXPECT_THAT(log, ContainsRegex(R"(\[ERROR\] CRL has expired: its next update was due at )"
                                 R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)"));
  EXPECT_EQ(server.Hits("/dp/old"), 1);
  EXPECT_EQ(server.Hits(kServerCRL), 1);
}

TEST_F(ValidationTest, AnOldListReplayedOverHttpIsNotTrusted) {
  // A plain HTTP point hands out an old list that does not name the certificate; its https form
  // reaches no TLS server.
  testca::HttpsTestServer plain{"", ""};
  auto spec = Agent();
  spec.serial = 4246;
  plain.Serve("/crl", Body(w.extenderCA.CRL({}, nullptr, "SHA256", -86400s)));
  server.Serve(kServerCRL, Body(w.extenderCA.CRL({4246})));
  spec.crlDistributionPoints = {plain.URL("/crl")};
  auto cert = w.extenderCA.Issue(spec);

  std::string result;
  std::string log = LoggedBy([&] { result = Error(Check(cert)); });
  EXPECT_EQ(result, "certificate validation failed: certificate has been revoked");
  EXPECT_EQ(plain.Hits("/crl"), 1);
  // The https attempt's error is the one logged.
  EXPECT_THAT(log, HasSubstr("[ERROR] failed to fetch CRL: "));
}

}  // namespace
