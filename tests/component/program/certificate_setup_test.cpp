/*
 * Checks the certificate steps of start-up: the subject built from organisation, extender name and
 * host, the certificate and key paths, and how prepareCertificate keeps a stored pair or leaves a
 * new signing request in the global certificate context. The PrepareCertificate fixture trusts the
 * development server's CA, runs preparation to its end and reads the request back, so a test that
 * wants no request must first store a certificate with Enrol.
 */
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "extenderutil/cert_context.hpp"
#include "program/certificate_setup.hpp"
#include "secsh/keys.hpp"
#include "support/agent/agent_server.hpp"
#include "support/busy_pool.hpp"
#include "support/run_sync.hpp"
#include "unit/program/fixture.hpp"

namespace assemblytest {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// For "relay-1" the unit becomes "Morvane Zirovize site-a" and the name "relay-1"; a missing host
// or one of 65 bytes leaves the organisation alone as the unit and "site-a" as the name.
TEST(CertificateSubject, HostNameUpTo64BytesBecomesTheCommonName) {
  struct Case {
    std::optional<std::string> host;
    std::string unit, commonName;
  };
  // 64 bytes is the longest host still taken as the name, 65 the shortest that is not.
  const std::string host64(64, 'h'), host65(65, 'h');
  const std::vector<Case> cases = {
      {std::nullopt, "Morvane Zirovize", "site-a"},
      {"relay-1", "Morvane Zirovize site-a", "relay-1"},
      {host64, "Morvane Zirovize site-a", host64},
      {host65, "Morvane Zirovize", "site-a"},
  };
  for (const auto& c : cases) {
    auto [name, err] = program::certificateSubject("Morvane Zirovize", "site-a", c.host);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(name.OrganizationalUnit, std::vector<std::string>{c.unit});
    EXPECT_EQ(name.CommonName, c.commonName);
  }
}

TEST(CertificateSubject, AnUnparsableSubjectIsAnError) {
  // The host "x=y/z" cannot be parsed into a subject, so only err is checked.
  EXPECT_TRUE(program::certificateSubject("Morvane Zirovize", "bad", std::string("x=y/z")).err);
}

using CertificateFiles = Assembly;

// The expected paths show "Ssh-GW-1" as "h-gw-1"; without settings the pair sits under
// /opt/morvane/extender with the .crt and .key endings.
TEST_F(CertificateFiles, NamedAfterTheCleanedAgentName) {
  struct Case {
    std::string settings, cert, key;
  };
  const std::vector<Case> cases = {
      {"", "/opt/morvane/extender/h-gw-1.crt", "/opt/morvane/extender/h-gw-1.key"},
      {"certificate_file = \"/srv/%s.pem\"\nprivate_key_file = \"/srv/%s-key.pem\"", "/srv/h-gw-1.pem",
       "/srv/h-gw-1-key.pem"},
      // A path without the placeholder is used as it is; no other % sequence is a format.
      {"certificate_file = \"/srv/agent.pem\"\nprivate_key_file = \"/srv/%d-%s.key\"", "/srv/agent.pem",
       "/srv/%d-h-gw-1.key"},
  };
  for (const auto& c : cases) {
    Configure(c.settings + "\n");
    auto files = program::certificateFiles("Ssh-GW-1");
    EXPECT_EQ(files.cert, c.cert);
    EXPECT_EQ(files.key, c.key);
  }
}

class PrepareCertificate : public Assembly {
 protected:
  // The spaces around the comma let the tests see the alt names trimmed; API_CA_CRT holds the
  // server's CA as a multi-line string.
  void ConfigureFor(const std::string& endpoint, const std::string& altNames = " a.example , 10.0.0.1") {
    Configure("extender_name = \"site-a\"\ncertificate_subject_alt_names = \"" + altNames + "\"\n"
              "morvane_public_endpoint = \"" + endpoint + "\"\nAPI_CA_CRT = \"\"\"\n" + server.CaPem() + "\"\"\"\n");
  }
  errors::Error Prepare() { return devserver::RunSync(program::prepareCertificate()); }
  // Empty when preparation kept a stored certificate.
  std::string CSR() { return devserver::RunSync(extenderutil::GetCertContext()->GetCSR()); }
  // Enrols the way a connection does: the server signs the context's request.
  void Enrol() {
    auto context = extenderutil::GetCertContext();
    devserver::RunSync(context->WriteCertificate(devserver::DevCa().SignCSR(CSR()), devserver::DevCa().PEM()));
  }

  // The log of a preparation that runs while a lane of the blocking pool is held, once it has
  // had time to get as far as it can; then the lane is freed and the preparation must end.
  std::string LogWhileTheLaneIsBusy(net::Lane lane) {
    net::StartIoThreads();
    // Holds the lane until Release or the end of the scope.
    testsupport::BusyPool pool(lane);
    auto prepared = boost::asio::co_spawn(net::Io(), program::prepareCertificate(), boost::asio::use_future);
    // A second without an end shows the preparation is blocked on the lane.
    EXPECT_EQ(prepared.wait_for(1s), std::future_status::timeout) << "prepared without the lane";
    // Taken before Release so it holds only the steps done without the lane.
    std::string log = Log();
    pool.Release();
    EXPECT_EQ(prepared.wait_for(30s), std::future_status::ready);
    return log;
  }

  devserver::AgentServer server;
};

TEST_F(PrepareCertificate, WithoutFilesARequestIsPrepared) {
  ConfigureFor(server.PublicEndpoint());
  ASSERT_FALSE(Prepare());
  EXPECT_TRUE(Logged("[INFO] No existing tls certificate found"));
  EXPECT_TRUE(Logged("[INFO] Using configured certificate_subject_alt_names: [a.example 10.0.0.1]"));
  EXPECT_TRUE(Logged("[INFO] Requesting TLS certificate"));
  // From extender_name "site-a" the expected file is "ite-a.crt".
  EXPECT_TRUE(Logged("[DEBUG] certFilename: /opt/morvane/extender/ite-a.crt"));
  EXPECT_THAT(CSR(), HasSubstr("BEGIN CERTIFICATE REQUEST"));
}

TEST_F(PrepareCertificate, AValidStoredCertificateIsKept) {
  ConfigureFor(server.PublicEndpoint());
  ASSERT_FALSE(Prepare());
  Enrol();
  struct stat st;
  ASSERT_EQ(stat("/opt/morvane/extender/ite-a.key", &st), 0);
  // Only the owner may read or write the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_FALSE(Prepare());
  EXPECT_TRUE(Logged("[INFO] Checking certificate validity"));
  EXPECT_TRUE(Logged("[INFO] Using existing tls certificate"));
  // No request means the stored pair is in use.
  EXPECT_EQ(CSR(), "") << "no request when the stored certificate is kept";
}

TEST_F(PrepareCertificate, AnUnusableStoredCertificateLeadsToANewRequest) {
  ConfigureFor(server.PublicEndpoint());
  // Neither file parses, so preparation falls back to a new request instead of failing.
  std::ofstream("/opt/morvane/extender/ite-a.crt") << "not a certificate";
  std::ofstream("/opt/morvane/extender/ite-a.key") << "not a key";
  ASSERT_FALSE(Prepare());
  EXPECT_TRUE(Logged("[INFO] Checking certificate validity"));
  EXPECT_TRUE(Logged("[INFO] not in pem format"));
  EXPECT_TRUE(Logged("[INFO] Requesting TLS certificate"));
  EXPECT_THAT(CSR(), HasSubstr("BEGIN CERTIFICATE REQUEST"));
}

TEST_F(PrepareCertificate, AStoredCertificateWithAnotherKeyLeadsToANewRequest) {
  ConfigureFor(server.PublicEndpoint());
  ASSERT_FALSE(Prepare());
  Enrol();
  // What a crash between writing the key and the certificate leaves behind.
  auto [other, err] = secsh::GenerateRsaKey(2048, "", "", "");
  ASSERT_FALSE(err);
  // trunc replaces the whole key, leaving the certificate made for the old one.
  std::ofstream("/opt/morvane/extender/ite-a.key", std::ios::trunc) << secsh::MarshalPKCS8PrivateKey(other).value;

  ASSERT_FALSE(Prepare());
  EXPECT_THAT(CSR(), HasSubstr("BEGIN CERTIFICATE REQUEST"));
  EXPECT_TRUE(Logged("[INFO] the private key in '/opt/morvane/extender/ite-a.key' does not belong to the "
                     "certificate in '/opt/morvane/extender/ite-a.crt'"));
  EXPECT_FALSE(Logged("[INFO] Using existing tls certificate"));
}

TEST_F(PrepareCertificate, KeyGenerationWaitsForTheBulkLane) {
  ConfigureFor(server.PublicEndpoint(), "");
  std::string log = LogWhileTheLaneIsBusy(net::Lane::Bulk);
  // Both lines appear while the bulk lane is held, so resolving the names and logging the request
  // come before key generation takes that lane.
  EXPECT_THAT(log, HasSubstr("[INFO] Using resolved certificate_subject_alt_names"));
  EXPECT_THAT(log, HasSubstr("[INFO] Requesting TLS certificate\n"));
  EXPECT_THAT(CSR(), HasSubstr("BEGIN CERTIFICATE REQUEST"));
}

TEST_F(PrepareCertificate, FileChecksAndHostNameLookupWaitForTheShortLane) {
  ConfigureFor(server.PublicEndpoint(), "");
  std::string log = LogWhileTheLaneIsBusy(net::Lane::Short);
  // The file name is logged, but neither the file check nor the name lookup has run while the
  // short lane is held.
  EXPECT_THAT(log, HasSubstr("[DEBUG] certFilename: "));
  EXPECT_THAT(log, Not(HasSubstr("No existing tls certificate found")));
  EXPECT_THAT(log, Not(HasSubstr("Using resolved certificate_subject_alt_names")));
  EXPECT_THAT(CSR(), HasSubstr("BEGIN CERTIFICATE REQUEST"));
}

TEST_F(PrepareCertificate, AnUnparsablePublicEndpointIsAnErrorWhenFilesExist) {
  ConfigureFor("https://[::1/broken");
  // Without files no check runs, so the broken endpoint is never read.
  EXPECT_FALSE(Prepare()) << "without files the endpoint is not needed";
  std::ofstream("/opt/morvane/extender/ite-a.crt") << "x";
  std::ofstream("/opt/morvane/extender/ite-a.key") << "x";
  EXPECT_TRUE(Prepare());
}

}  // namespace
}  // namespace assemblytest
