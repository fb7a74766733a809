/*
 * Checks that NewHAResolver refuses parameters it cannot use and accepts those it can. When it
 * refuses, the reason is in the returned error and, for most cases, also in an ERROR log line.
 * Every case starts from the fixture's For(), which sets the endpoint, the shared CA as trust
 * anchor and the SRV cookie list, and then changes one setting. Standard error is captured around
 * the call so that LogHas can match the log line by line.
 */
#include <gmock/gmock.h>

#include "component/haresolver/resolver_fixture.hpp"

namespace hatest {
namespace {

// Wraps base64 text in BEGIN and END lines of the given type. This gives a block that passes as
// PEM but whose content is not a valid certificate.
std::string PemBlock(const std::string& type, const std::string& base64) {
  return "-----BEGIN " + type + "-----\n" + base64 + "\n-----END " + type + "-----\n";
}

TEST_F(ResolverTest, SettingsThatCannotWorkAreRefusedWithTheirReason) {
  const std::string url = "https://morvane.example.com/ssh-proxy/api/v1/status";
  struct Case {
    const char* name;
    haresolver::Params params;
    std::string error;  // the whole text, or its start when it ends in "..."
    bool logged;
  };
  // Builds each case's params from the usual settings with one change, so any refusal can come
  // only from that change.
  auto with = [&](auto change) {
    haresolver::Params p = For(url);
    change(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"no known cookie", with([](auto& p) { p.KnownCookies.clear(); }), "No known load balancer cookies specified",
       true},
      {"another scheme", with([](auto& p) { p.APIEndPoint = "wss://morvane.example.com/status"; }),
       "Invalid APIEndPoint url 'wss://morvane.example.com/status'", true},
      {"no scheme", with([](auto& p) { p.APIEndPoint = "morvane.example.com/status"; }),
       "Invalid APIEndPoint url 'morvane.example.com/status'", true},
      {"not a URL", with([](auto& p) { p.APIEndPoint = "https://[::1/status"; }),
       "parse \"https://[::1/status\": ...", false},
      {"no PEM at all", with([](auto& p) { p.TrustAnchorCertificate = "not a certificate"; }),
       "Invalid TrustAnchorCertificate: not in pem format", true},
      {"a key first", with([](auto& p) { p.TrustAnchorCertificate = SharedPki().server.KeyPEM() + SharedPki().ca.PEM(); }),
       "Invalid TrustAnchorCertificate: not in pem format", true},
      {"a certificate block that is no certificate",
       with([](auto& p) { p.TrustAnchorCertificate = PemBlock("CERTIFICATE", "AAAA"); }),
       "Invalid TrustAnchorCertificate: x509: malformed certificate: ...", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    // Standard error is captured only around construction, so the log holds just what
    // NewHAResolver wrote.
    auto [resolver, err] = haresolver::NewHAResolver(c.params);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(resolver);
    // A trailing "..." marks text that depends on the parser. For example, "x509: malformed
    // certificate: ..." is compared only up to "certificate: ", with the three dots cut off.
    if (c.error.ends_with("...")) {
      EXPECT_THAT(err.Message(), testing::StartsWith(c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_EQ(err.Message(), c.error);
    }
    if (c.logged) {
      // The logged line must repeat the returned message exactly, after the [ERROR] tag and any
      // source location that LogHas skips.
      EXPECT_TRUE(LogHas(log, "[ERROR] " + err.Message() + "\n")) << log;
    }
  }
}

TEST_F(ResolverTest, SettingsThatCanWorkMakeAResolver) {
  const std::vector<std::pair<const char*, haresolver::Params>> cases = {
      {"the agent's usual settings", For("https://morvane.example.com/ssh-proxy/api/v1/status")},
      {"plain http, no trust anchor and an absent cookie list", [] {
         // The list {""} holds one empty name rather than no name, and NewHAResolver accepts it,
         // unlike the cleared list refused in the test above.
         auto p = For("http://morvane.example.com/status", {""});
         p.TrustAnchorCertificate.clear();
         return p;
       }()},
  };
  for (const auto& [name, params] : cases) {
    SCOPED_TRACE(name);
    auto [resolver, err] = haresolver::NewHAResolver(params);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(resolver);
  }
}

TEST_F(ResolverTest, AClientThatTheTlsSettingsCannotMakeMeansNoResolver) {
  // Points the general tls settings at a trust anchors file that does not exist, so making the
  // HTTPS client fails inside NewHAResolver.
  configtest::LoadConfig("[tls]\ntrust_anchors_file = \"/opt/morvane/missing.pem\"\n");
  testing::internal::CaptureStderr();
  auto [resolver, err] = haresolver::NewHAResolver(For("https://morvane.example.com/ssh-proxy/api/v1/status"));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(resolver);
  EXPECT_THAT(err.Message(), testing::StartsWith("cannot make the HTTPS client: cannot open tls.trust_anchors_file: "));
  // Both the capitalised text and the lowercase text wrapped into the returned error are expected
  // somewhere in the captured log.
  EXPECT_THAT(log, testing::HasSubstr("Cannot open tls.trust_anchors_file: "));
  EXPECT_THAT(log, testing::HasSubstr(" cannot open tls.trust_anchors_file: "));
}

}  // namespace
}  // namespace hatest
