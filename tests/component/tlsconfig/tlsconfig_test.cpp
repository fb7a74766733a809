/*
 * Builds two test certificate authorities and points OpenSSL's default trust paths at authority b,
 * which stands for the system anchors. Then, case by case, it loads a configuration and asks
 * tlsconfig::Get for a client context. A real handshake against a OneHandshakeServer issued by a
 * or b shows whether that context trusts the server and which key exchange group it used. Further
 * tests cover files that hold no certificate, an unreadable file, and max_conns_per_host.
 */
#include "tlsconfig/tlsconfig.hpp"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <fstream>

#include "component/tlsconfig/test_pki.hpp"
#include "component/tlsconfig/tls_server.hpp"
#include "tlsbase/host_name.hpp"
#include "unit/config/config_file.hpp"

namespace {

using tlstest::kPki;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

struct Handshake {
  bool ok = false;
  // The NID of the negotiated key exchange group; 0 when the handshake failed.
  int group = 0;
};

// A client handshake with the context of tlsconfig::Get against a server of authority `ca`.
Handshake Connect(ssl::context& context, const std::string& ca, const std::string& host) {
  // The server is built first so that its port is listening, and its destructor joins after the
  // handshake.
  tlstest::OneHandshakeServer server(kPki + "/" + ca + "-server.crt", kPki + "/" + ca + "-server.key");
  boost::asio::io_context io;
  ssl::stream<tcp::socket> stream(io, context);
  stream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server.Port()});
  // Sets the expected host name on the connection before the handshake, so the certificate has to
  // name it.
  EXPECT_FALSE(tlsbase::VerifyHostName(stream.native_handle(), host));
  boost::system::error_code ec;
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) return {};
  return {true, SSL_get_negotiated_group(stream.native_handle())};
}

class TlsConfigTest : public ::testing::Test {
 protected:
  // The "system" anchors are authority b, so that a test can tell them from the file's.
  static void SetUpTestSuite() {
    ASSERT_TRUE(tlstest::MakePki());
    // OpenSSL reads these variables when it loads its default trust paths; the empty directory
    // keeps real system anchors out.
    setenv("SSL_CERT_FILE", (kPki + "/b-ca.crt").c_str(), 1);
    setenv("SSL_CERT_DIR", (kPki + "/empty").c_str(), 1);
    // junk.pem has no PEM block at all, and mixed.pem puts a key block ahead of the certificate.
    std::ofstream(kPki + "/junk.pem") << "not a certificate\n";
    std::ofstream(kPki + "/mixed.pem") << std::ifstream(kPki + "/a-ca.key").rdbuf()
                                       << std::ifstream(kPki + "/a-ca.crt").rdbuf();
  }
};

struct TrustCase {
  const char* description;
  std::string settings;
  const char* server;  // the authority that issued the server's certificate
  const char* host;
  bool trusted;
};

TEST_F(TlsConfigTest, TrustsExactlyTheConfiguredAnchors) {
  const std::string fileA = "[tls]\ntrust_anchors_file = \"" + kPki + "/a-ca.crt\"\n";
  const TrustCase cases[] = {
      {"system anchors trust their own authority", "", "b", "localhost", true},
      {"system anchors refuse another authority", "", "a", "localhost", false},
      {"the file replaces the system anchors", fileA, "a", "localhost", true},
      {"replaced system anchors are no longer trusted", fileA, "b", "localhost", false},
      {"appended file keeps the system anchors", fileA + "append_to_system_trust_anchors = true\n", "b",
       "localhost", true},
      {"appended file is trusted too", fileA + "append_to_system_trust_anchors = true\n", "a", "localhost", true},
      {"non-certificate blocks are skipped",
       "[tls]\ntrust_anchors_file = \"" + kPki + "/mixed.pem\"\n", "a", "localhost", true},
      {"the certificate must name the host", fileA, "a", "other.example", false},
      {"an IP address is checked against the certificate", fileA, "a", "127.0.0.1", true},
      {"insecure trusts any server", fileA + "insecure = true\n", "b", "other.example", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    configtest::LoadConfig(c.settings);
    auto [context, err] = tlsconfig::Get();
    ASSERT_FALSE(err) << err.Message();
    Handshake result = Connect(*context, c.server, c.host);
    EXPECT_EQ(result.ok, c.trusted);
    if (result.ok) {
      // The server keys are P-256, but the key exchange group is negotiated apart from the
      // certificate.
      EXPECT_EQ(result.group, NID_secp521r1) << "P-521 is the preferred group";
    }
  }
}

TEST_F(TlsConfigTest, FileWithoutCertificatesIsAnError) {
  // a-ca.key holds a PEM block but no certificate, so it fails like junk.
  for (const char* file : {"junk.pem", "a-ca.key"}) {
    for (const char* append : {"false", "true"}) {
      SCOPED_TRACE(std::string(file) + " append=" + append);
      configtest::LoadConfig("[tls]\ntrust_anchors_file = \"" + kPki + "/" + file +
                             "\"\nappend_to_system_trust_anchors = " + append + "\n");
      auto [context, err] = tlsconfig::Get();
      EXPECT_EQ(err.Message(), "failed to parse cert");
      EXPECT_EQ(context, nullptr);
    }
  }
}

// Falling back to the system anchors would trust authorities the operator meant to exclude.
TEST_F(TlsConfigTest, UnreadableFileIsLoggedAndRefused) {
  // Event output to stdout is turned on so that the error line is actually written while stderr is
  // captured.
  configtest::LoadConfig("[tls]\ntrust_anchors_file = \"" + kPki +
                         "/absent.pem\"\n[shared]\nsend_regular_events_to_stdout = true\n");
  ::testing::internal::CaptureStderr();
  auto [context, err] = tlsconfig::Get();
  std::string output = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(err.Message(), "cannot open tls.trust_anchors_file: open " + kPki + "/absent.pem: No such file or directory");
  EXPECT_NE(output.find("[ERROR] Cannot open tls.trust_anchors_file: open " + kPki +
                        "/absent.pem: No such file or directory\n"),
            std::string::npos)
      << output;
}

TEST_F(TlsConfigTest, MaxConnsPerHost) {
  configtest::LoadConfig("");
  // 64 is the value when the setting is absent.
  EXPECT_EQ(tlsconfig::GetMaxConnsPerHost(), 64);
  configtest::LoadConfig("[tls]\nmax_conns_per_host = 8\n");
  EXPECT_EQ(tlsconfig::GetMaxConnsPerHost(), 8);
}

}  // namespace
