#include <gmock/gmock.h>
#include <sys/stat.h>

#include "extenderutil/cert_context.hpp"
#include "program/certificate_setup.hpp"
#include "support/agent/agent_server.hpp"
#include "support/run_sync.hpp"
#include "unit/program/fixture.hpp"

namespace assemblytest {
namespace {

using testing::HasSubstr;

TEST(CertificateSubject, HostNameUpTo64BytesBecomesTheCommonName) {
  struct Case {
    std::optional<std::string> host;
    std::string unit, commonName;
  };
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
  EXPECT_TRUE(program::certificateSubject("Morvane Zirovize", "bad", std::string("x=y/z")).err);
}

using CertificateFiles = Assembly;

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
  void ConfigureFor(const std::string& endpoint) {
    Configure("extender_name = \"site-a\"\ncertificate_subject_alt_names = \" a.example , 10.0.0.1\"\n"
              "morvane_public_endpoint = \"" + endpoint + "\"\nAPI_CA_CRT = \"\"\"\n" + server.CaPem() + "\"\"\"\n");
  }
  errors::Error Prepare() { return devserver::RunSync(program::prepareCertificate()); }
  std::string CSR() { return devserver::RunSync(extenderutil::GetCertContext()->GetCSR()); }
  // Enrols the way a connection does: the server signs the context's request.
  void Enrol() {
    auto context = extenderutil::GetCertContext();
    context->WriteCertificate(devserver::DevCa().SignCSR(CSR()), devserver::DevCa().PEM());
  }

  devserver::AgentServer server;
};

TEST_F(PrepareCertificate, WithoutFilesARequestIsPrepared) {
  ConfigureFor(server.PublicEndpoint());
  ASSERT_FALSE(Prepare());
  EXPECT_TRUE(Logged("[INFO] No existing tls certificate found"));
  EXPECT_TRUE(Logged("[INFO] Using configured certificate_subject_alt_names: [a.example 10.0.0.1]"));
  EXPECT_TRUE(Logged("[INFO] Requesting TLS certificate"));
  EXPECT_TRUE(Logged("[DEBUG] certFilename: /opt/morvane/extender/ite-a.crt"));
  EXPECT_THAT(CSR(), HasSubstr("BEGIN CERTIFICATE REQUEST"));
}

TEST_F(PrepareCertificate, AValidStoredCertificateIsKept) {
  ConfigureFor(server.PublicEndpoint());
  ASSERT_FALSE(Prepare());
  Enrol();
  struct stat st;
  ASSERT_EQ(stat("/opt/morvane/extender/ite-a.key", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_FALSE(Prepare());
  EXPECT_TRUE(Logged("[INFO] Checking certificate validity"));
  EXPECT_TRUE(Logged("[INFO] Using existing tls certificate"));
  EXPECT_EQ(CSR(), "") << "no request when the stored certificate is kept";
}

TEST_F(PrepareCertificate, AnUnusableStoredCertificateLeadsToANewRequest) {
  ConfigureFor(server.PublicEndpoint());
  std::ofstream("/opt/morvane/extender/ite-a.crt") << "not a certificate";
  std::ofstream("/opt/morvane/extender/ite-a.key") << "not a key";
  ASSERT_FALSE(Prepare());
  EXPECT_TRUE(Logged("[INFO] Checking certificate validity"));
  EXPECT_TRUE(Logged("[INFO] not in pem format"));
  EXPECT_TRUE(Logged("[INFO] Requesting TLS certificate"));
  EXPECT_THAT(CSR(), HasSubstr("BEGIN CERTIFICATE REQUEST"));
}

TEST_F(PrepareCertificate, AnUnparsablePublicEndpointIsAnErrorWhenFilesExist) {
  ConfigureFor("https://[::1/broken");
  EXPECT_FALSE(Prepare()) << "without files the endpoint is not needed";
  std::ofstream("/opt/morvane/extender/ite-a.crt") << "x";
  std::ofstream("/opt/morvane/extender/ite-a.key") << "x";
  EXPECT_TRUE(Prepare());
}

}  // namespace
}  // namespace assemblytest
