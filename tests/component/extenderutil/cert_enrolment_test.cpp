#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <thread>

#include "extenderutil/cert_context.hpp"
#include "support.hpp"
#include "support/certs/test_ca.hpp"

namespace {

using certs_test::Await;
using certs_test::ReadFile;
using certs_test::TempDir;
using extenderutil::CertContext;
using testing::HasSubstr;
using namespace std::chrono_literals;

secsh::Name Subject(const char* text) {
  auto [name, err] = secsh::ParsePKIXName(text, "/", '\\');
  EXPECT_FALSE(err);
  return name;
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

mode_t Mode(const std::filesystem::path& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(RequestCertificate, StandardToolAcceptsTheRequest) {
  TempDir dir;
  CertContext ctx((dir / "a.crt").string(), (dir / "a.key").string());
  auto subject = Subject("OU=Morvane Zirovize gw1/CN=host1");
  ASSERT_FALSE(ctx.RequestCertificate(&subject, {"10.1.2.3", "host.example", "fe80::1", "fe80::1%eth0",
                                                 "::ffff:192.0.2.7", "2001:db8::5"}));
  std::string csr = Await(ctx.GetCSR());
  ASSERT_TRUE(csr.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  certs_test::WriteFile(dir / "a.csr", csr);

  std::string text = RunCommand("openssl req -text -verify -noout -in " + (dir / "a.csr").string());
  EXPECT_THAT(text, HasSubstr("verify OK"));
  EXPECT_THAT(text, HasSubstr("Subject: OU = Morvane Zirovize gw1, CN = host1"));
  EXPECT_THAT(text, HasSubstr("Public-Key: (2048 bit)"));
  EXPECT_THAT(text, HasSubstr("Signature Algorithm: sha256WithRSAEncryption"));
  // DNS names first, then the addresses; a zoned IPv6 address is a DNS name.
  EXPECT_THAT(text, HasSubstr("DNS:host.example, DNS:fe80::1%eth0, IP Address:10.1.2.3, IP Address:FE80:0:0:0:0:0:0:1, "
                              "IP Address:192.0.2.7, IP Address:2001:DB8:0:0:0:0:0:5"));
}

TEST(RequestCertificate, Errors) {
  CertContext ctx("/nonexistent/a.crt", "/nonexistent/a.key");
  EXPECT_EQ(ctx.RequestCertificate(nullptr, {}).Message(), "invalid certificate subject name");
  auto subject = Subject("CN=h");
  EXPECT_THAT(ctx.RequestCertificate(&subject, {"bücher.example"}).Message(), HasSubstr("IA5String"));
  // Nothing was stored: no CSR to hand out.
  EXPECT_EQ(Await(ctx.GetCSR()), "");
}

TEST(WriteCertificate, WritesTheIssuedPairWithTheirModes) {
  TempDir dir;
  CertContext ctx((dir / "a.crt").string(), (dir / "a.key").string());
  auto subject = Subject("OU=Morvane Zirovize gw1/CN=host1");
  ASSERT_FALSE(ctx.RequestCertificate(&subject, {"host1"}));
  std::string csr = Await(ctx.GetCSR());
  testca::TestCA ca;
  std::string cert = ca.SignCSR(csr);
  Await(ctx.WriteCertificate(cert, ca.PEM()));

  EXPECT_EQ(ReadFile(dir / "a.crt"), cert);
  EXPECT_EQ(Mode(dir / "a.crt"), 0644u);
  EXPECT_EQ(Mode(dir / "a.key"), 0600u);
  std::string keyPEM = ReadFile(dir / "a.key");
  EXPECT_TRUE(keyPEM.starts_with("-----BEGIN PRIVATE KEY-----\n"));

  // The key on disk belongs to the certificate.
  BIO* certBio = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
  BIO* keyBio = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  X509* x = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  ASSERT_TRUE(x && k);
  EXPECT_EQ(X509_check_private_key(x, k), 1);
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(certBio);
  BIO_free(keyBio);

  // A second call leaves both files as they are.
  Await(ctx.WriteCertificate("other", ""));
  EXPECT_EQ(ReadFile(dir / "a.crt"), cert);
  EXPECT_EQ(ReadFile(dir / "a.key"), keyPEM);
}

TEST(WriteCertificate, ExistingFilesAreOverwrittenAndTheKeyMadePrivate) {
  TempDir dir;
  certs_test::WriteFile(dir / "a.crt", "old certificate that is longer than the new one");
  certs_test::WriteFile(dir / "a.key", "old key");
  chmod((dir / "a.crt").c_str(), 0640);
  chmod((dir / "a.key").c_str(), 0644);
  // What a crash in the middle of an earlier write leaves behind; other files are not ours.
  certs_test::WriteFile(dir / "a.key.tmp-0badf00d", "half a key");
  certs_test::WriteFile(dir / "a.crt.tmp-12345678", "half a certificate");
  certs_test::WriteFile(dir / "a.key.tmp-notmine", "kept");
  CertContext ctx((dir / "a.crt").string(), (dir / "a.key").string());
  auto subject = Subject("CN=h");
  ASSERT_FALSE(ctx.RequestCertificate(&subject, {}));
  Await(ctx.WriteCertificate("new", ""));
  EXPECT_EQ(ReadFile(dir / "a.crt"), "new");
  EXPECT_EQ(Mode(dir / "a.crt"), 0640u);
  EXPECT_EQ(Mode(dir / "a.key"), 0600u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator((dir / "a.crt").parent_path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.crt", "a.key", "a.key.tmp-notmine"}));
}

TEST(WriteCertificateDeathTest, AFailureEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  std::string crt = (dir / "a.crt").string(), key = (dir / "a.key").string();
  EXPECT_EXIT(Await(CertContext("/nonexistent/a.crt", key).WriteCertificate("c", "")), testing::ExitedWithCode(1),
              "\\[FATAL\\] Failed to create certificate file '/nonexistent/a.crt': open "
              "/nonexistent/a.crt.tmp-[0-9a-f]+: No such file or directory\n");
  EXPECT_EXIT(Await(CertContext(crt, "/nonexistent/a.key").WriteCertificate("c", "")), testing::ExitedWithCode(1),
              "\\[FATAL\\] Failed to create private key file '/nonexistent/a.key': ");
}

TEST(GetCSR, OneCallerGetsTheRequestTheOthersWaitForTheCertificate) {
  TempDir dir;
  auto ctx = std::make_shared<CertContext>((dir / "a.crt").string(), (dir / "a.key").string());
  auto subject = Subject("CN=h");
  ASSERT_FALSE(ctx->RequestCertificate(&subject, {}));

  net::StartIoThreads();
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 3; ++i) {
    callers.push_back(boost::asio::co_spawn(net::Io(), ctx->GetCSR(), boost::asio::use_future));
  }
  // Exactly one returns at once, with the request.
  auto ready = [&] {
    return std::count_if(callers.begin(), callers.end(),
                         [](auto& f) { return f.valid() && f.wait_for(0s) == std::future_status::ready; });
  };
  for (auto deadline = std::chrono::steady_clock::now() + 5s; ready() == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(ready(), 1);
  std::vector<std::string> done;
  for (auto& f : callers) {
    if (f.wait_for(0s) == std::future_status::ready) done.push_back(f.get());
  }
  EXPECT_TRUE(done[0].starts_with("-----BEGIN CERTIFICATE REQUEST-----"));

  // The waiting callers hold no io thread: other work still runs.
  auto other = boost::asio::co_spawn(net::Io(), []() -> boost::asio::awaitable<int> { co_return 7; }(),
                                     boost::asio::use_future);
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(other.get(), 7);

  size_t waiting = 0;
  for (auto& f : callers) waiting += f.valid() ? 1 : 0;
  ASSERT_EQ(waiting, 2u);
  for (auto& f : callers) {
    if (f.valid()) {
      EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
    }
  }

  Await(ctx->WriteCertificate("cert", "ca"));
  for (auto& f : callers) {
    if (!f.valid()) continue;
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), "");
  }
  // After the write: empty text at once.
  EXPECT_EQ(Await(ctx->GetCSR()), "");
}

TEST(GetCSR, WithoutARequestEveryCallerGetsEmptyTextAtOnce) {
  CertContext ctx("/nonexistent/a.crt", "/nonexistent/a.key");
  EXPECT_EQ(Await(ctx.GetCSR()), "");
  EXPECT_EQ(Await(ctx.GetCSR()), "");
}

TEST(CheckIfHTTPSCertificatesExist, BothFilesAreNeeded) {
  TempDir dir;
  std::string crt = (dir / "a.crt").string(), key = (dir / "a.key").string();
  EXPECT_FALSE(extenderutil::checkIfHTTPSCertificatesExist(crt, key));
  certs_test::WriteFile(crt, "x");
  EXPECT_FALSE(extenderutil::checkIfHTTPSCertificatesExist(crt, key));
  certs_test::WriteFile(key, "");
  EXPECT_TRUE(extenderutil::checkIfHTTPSCertificatesExist(crt, key));
}

}  // namespace
