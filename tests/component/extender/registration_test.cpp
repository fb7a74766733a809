/*
 * Tests how the client registers with the development relay server: what its registration request
 * carries, and what it keeps from the reply, namely certificate, CA, allowed subnets and session
 * cookie. They also check that each failure, from bad parameters to a malformed or oversized reply
 * or an untrusted server, leaves no client behind. The table-driven tests start a local
 * RelayServer for each case, so that one case's request count is never mixed with another's.
 */
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "relay_fixture.hpp"
#include "support/certs/test_ca.hpp"
#include "support/loopback_peers.hpp"
#include "version/version.hpp"

namespace {

// Builds a PEM signing request for a fresh EC key whose subject is only the common name, signed
// with SHA-256; the key goes when the function returns, since the tests compare only the request
// text.
std::string NewCsr(const std::string& commonName) {
  auto key = testca::NewEcKey();
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509_REQ_set_pubkey(req.get(), key.get());
  X509_REQ_sign(req.get(), key.get(), EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509_REQ(bio.get(), req.get());
  char* data = nullptr;
  // A memory BIO's data is not NUL-terminated, so the string is built from the length this call
  // returns.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

using RegistrationTest = RelayTest;

TEST_F(RegistrationTest, RegisteredClientCarriesItsCredentialsAndGetsItsCertificate) {
  auto p = Params();
  p.CSR = NewCsr("agent.example");
  server.SetRegistration({.subnets = {"10.0.0.0/8", "192.168.1.0/24"}});
  Connect(p);
  auto request = server.WaitRegistered();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Version, 1u);
  EXPECT_EQ(request->ClientID, "agent-7");
  EXPECT_EQ(request->ClientSecret, "s3cret");
  EXPECT_EQ(request->Protocol, "extender-service");
  EXPECT_EQ(request->CSR, p.CSR);
  EXPECT_EQ(request->ClientVersion, version::Version);
  EXPECT_FALSE(request->Hostname.empty());
  auto [cert, ca] = client->GetExtenderEECertificate();
  EXPECT_NE(cert.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_EQ(ca, devserver::DevCa().PEM());
  EXPECT_EQ(client->AllowedSubnets(), (std::vector<std::string>{"10.0.0.0/8", "192.168.1.0/24"}));
  EXPECT_TRUE(LogRecorder::Get().Contains(std::string("[INFO] Connection[control]: Authenticating client version ") +
                                          version::Version));
}

TEST_F(RegistrationTest, ReplyWithoutSubnetsOrCertificateRestrictsNothing) {
  Connect();
  auto [cert, ca] = client->GetExtenderEECertificate();
  EXPECT_EQ(cert, "");
  EXPECT_EQ(ca, "");
  EXPECT_TRUE(client->AllowedSubnets().empty());
}

TEST_F(RegistrationTest, SessionCookieFollowsTheServerOnlyUnderItsOwnName) {
  struct Case {
    std::optional<haresolver::Cookie> initial;
    std::vector<std::string> setCookies;
    std::string sentHeader;
    std::optional<haresolver::Cookie> after;
  };
  // First case: the server sets a foreign cookie and one under the held name, and only the latter
  // replaces the held cookie. Second: only a foreign cookie is set, so the held one stays. Third:
  // with no initial cookie nothing is sent, and the cookie the server offers is not taken up.
  std::vector<Case> cases = {
      {haresolver::Cookie{"LB", "a"}, {"OTHER=x; Path=/", "LB=b; Path=/; HttpOnly"}, "LB=a", haresolver::Cookie{"LB", "b"}},
      {haresolver::Cookie{"LB", "a"}, {"OTHER=x"}, "LB=a", haresolver::Cookie{"LB", "a"}},
      {std::nullopt, {"LB=b"}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    devserver::RelayServer local;
    local.Server().SetResponseCookies(c.setCookies);
    auto p = Params();
    p.BaseURL = local.BaseUrl();
    p.TrustAnchorCertificate = local.CaPem();
    p.Cookie = c.initial;
    auto [agent, err] = devserver::RunSync(extender::NewClient(p));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(local.Server().Requests().at(0).Header("Cookie"), c.sentHeader);
    EXPECT_EQ(agent->GetSessionCookie(), c.after);
    // The setter replaces the cookie whatever the server set.
    agent->SetSessionCookie(haresolver::Cookie{"LB", "z"});
    EXPECT_EQ(agent->GetSessionCookie(), (haresolver::Cookie{"LB", "z"}));
    devserver::RunSync(agent->Close());
  }
}

TEST_F(RegistrationTest, FailuresLeaveNoClientAndNoConnection) {
  struct Case {
    std::string name;
    std::function<void(extender::ClientParameters&)> params;
    devserver::RegistrationPlan plan;
    std::string error;  // exact, or with a trailing '*' a prefix
    bool connects = true;
  };
  auto none = [](extender::ClientParameters&) {};
  // 16364 bytes of message plus the other fields make 16385, one byte more than the 16363-byte
  // message that the last test shows is still accepted.
  std::string longMessage(16364, 'm');  // with the other fields, a payload of 16385 bytes
  // Cases with connects set to false fail before any request reaches the local server: bad local
  // parameters, or a URL that points elsewhere.
  std::vector<Case> cases = {
      {"no trust anchor", [](auto& p) { p.TrustAnchorCertificate = "not a certificate"; }, {},
       "Failed to parse Morvane trust anchor certificate", false},
      {"deny list with a trailing comma", [](auto& p) { p.TargetBlacklist = "10.0.0.1,"; }, {}, "*", false},
      {"refused", none, {.success = false, .message = "client agent-7 is not known"}, "client agent-7 is not known"},
      // The refusal text is logged and returned: it cannot end the line and forge another.
      {"refused with a forged line", none, {.success = false, .message = "no\n[ERROR] forged"},
       "no\\n[ERROR] forged"},
      {"dial instead of a reply", none, {.raw = devserver::Frame{0, {0, 0, 0, 1}}},
       "Received unexpected message while waiting for registration reply"},
      {"reply too long", none, {.message = longMessage}, "Too long registration reply"},
      {"reply of another version", none, {.version = 2},
       "Failed to decode registration reply: Unsupported protocol version 2"},
      {"undecodable reply", none, {.raw = devserver::Frame{3, {0, 0, 0, 1, 1, 0, 0, 0, 9, 'x'}}},
       "Failed to decode registration reply"},
      {"server gone", [](auto& p) { p.BaseURL = "wss://127.0.0.1:1/extender-service"; }, {}, "*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devserver::RelayServer local;
    local.SetRegistration(c.plan);
    auto p = Params();
    p.BaseURL = local.BaseUrl();
    p.TrustAnchorCertificate = local.CaPem();
    c.params(p);
    auto [agent, err] = devserver::RunSync(extender::NewClient(p));
    EXPECT_EQ(agent, nullptr);
    ASSERT_TRUE(err);
    // A lone '*' accepts any message, for cases where only the failure matters and not its text.
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(err.Message().starts_with(c.error.substr(0, c.error.size() - 1))) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.error);
    }
    // A refused or malformed registration still counts its one request at the server.
    EXPECT_EQ(local.Server().Requests().size(), c.connects ? 1u : 0u);
  }
}

// The registration carries the client secret: a server that cannot prove itself never sees it.
// No configuration is loaded, so tls.insecure is unset.
TEST_F(RegistrationTest, AServerCertifiedByAnotherAuthorityGetsNoRegistration) {
  testca::TestCA otherCa("/CN=Other CA");
  devserver::RelayServer impostor({.ca = &otherCa});
  auto p = Params();
  p.BaseURL = impostor.BaseUrl();
  // The client keeps the fixture's trust anchor, so the impostor's chain, issued by another CA,
  // cannot be verified.
  ASSERT_NE(p.TrustAnchorCertificate, impostor.CaPem());
  auto [agent, err] = devserver::RunSync(extender::NewClient(p));
  EXPECT_EQ(agent, nullptr);
  EXPECT_NE(err.Message().find("certificate verify failed: unable to get local issuer certificate"), std::string::npos)
      << err.Message();
  // The handshake fails before any request is sent, so neither a request nor a registration
  // carrying the secret reaches the impostor.
  EXPECT_TRUE(impostor.Server().Requests().empty());
  EXPECT_FALSE(impostor.WaitRegistered(500ms));
}

TEST_F(RegistrationTest, ReplyOfExactlyTheLimitIsAccepted) {
  // With the other fields this makes a 16384-byte payload, the largest that is accepted.
  server.SetRegistration({.message = std::string(16363, 'm')});
  Connect();
  EXPECT_TRUE(client);
}

}  // namespace
