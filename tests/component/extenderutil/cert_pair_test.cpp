#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <future>
#include <set>

#include "extenderutil/cert_context.hpp"
#include "extenderutil/cert_pair.hpp"
#include "support.hpp"
#include "support/busy_pool.hpp"
#include "support/certs/test_ca.hpp"

namespace {

using certs_test::Await;
using certs_test::ReadFile;
using certs_test::TempDir;
using certs_test::WriteFile;
using extenderutil::CertContext;
using testing::HasSubstr;
using namespace std::chrono_literals;

// A context whose request has been handed out, as the connection that carries it sees it.
std::shared_ptr<CertContext> Requested(const TempDir& dir) {
  auto ctx = std::make_shared<CertContext>((dir / "a.crt").string(), (dir / "a.key").string());
  auto [subject, err] = secsh::ParsePKIXName("OU=Morvane Zirovize gw1/CN=host1", "/", '\\');
  EXPECT_FALSE(err);
  EXPECT_FALSE(ctx->RequestCertificate(&subject, {}));
  EXPECT_FALSE(Await(ctx->GetCSR()).empty());
  return ctx;
}

TEST(WriteCertificate, WaitsForTheBlockingPoolWithoutHoldingAnIoThread) {
  TempDir dir;
  auto ctx = Requested(dir);
  auto waiter = boost::asio::co_spawn(net::Io(), ctx->GetCSR(), boost::asio::use_future);

  testsupport::BusyPool pool(net::Lane::Short);
  auto write = boost::asio::co_spawn(net::Io(), ctx->WriteCertificate("cert", "ca"), boost::asio::use_future);
  auto other = boost::asio::co_spawn(
      net::Io(), []() -> boost::asio::awaitable<int> { co_return 7; }(), boost::asio::use_future);
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready) << "an io thread is free";
  EXPECT_EQ(write.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(std::filesystem::exists(dir / "a.crt"));
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);

  pool.Release();
  ASSERT_EQ(write.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ReadFile(dir / "a.crt"), "cert");
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), "");
}

TEST(WriteCertificate, DoesNotWaitBehindBulkWork) {
  TempDir dir;
  auto ctx = Requested(dir);
  testsupport::BusyPool bulk(net::Lane::Bulk);
  auto write = boost::asio::co_spawn(net::Io(), ctx->WriteCertificate("cert", "ca"), boost::asio::use_future);
  ASSERT_EQ(write.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ReadFile(dir / "a.crt"), "cert");
}

TEST(WriteCertificate, AReaderOfTheOldFilesKeepsThemWhole) {
  TempDir dir;
  WriteFile(dir / "a.crt", "old certificate");
  WriteFile(dir / "a.key", "old key");
  int oldCert = open((dir / "a.crt").c_str(), O_RDONLY | O_CLOEXEC);
  int oldKey = open((dir / "a.key").c_str(), O_RDONLY | O_CLOEXEC);
  auto ctx = Requested(dir);
  Await(ctx->WriteCertificate("new", "ca"));

  EXPECT_EQ(ReadFile(dir / "a.crt"), "new");
  for (auto [fd, text] : {std::pair{oldCert, "old certificate"}, std::pair{oldKey, "old key"}}) {
    char buf[64] = {};
    EXPECT_EQ(pread(fd, buf, sizeof buf - 1, 0), static_cast<ssize_t>(std::strlen(text)));
    EXPECT_STREQ(buf, text);
    close(fd);
  }
}

// A stored pair for the write to replace, and a directory where a file is expected.
class StoredPair : public testing::Test {
 protected:
  StoredPair() {
    WriteFile(dir / "a.crt", "old certificate");
    WriteFile(dir / "a.key", "old key");
    std::filesystem::create_directory(dir / "keydir");
  }

  std::set<std::string> Entries() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "")) names.insert(entry.path().filename());
    return names;
  }

  std::string Path(const std::string& name) { return name.starts_with("/") ? name : (dir / name).string(); }

  TempDir dir;
};

struct FailureCase {
  const char* name;
  const char* certFile;  // in the directory unless absolute
  const char* keyFile;
  size_t certBytes;
  rlim_t sizeLimit;  // bytes per file, a stand-in for a full disk; 0: none
  const char* format;
  const char* error;
};

class PairWriteFailures : public StoredPair, public testing::WithParamInterface<FailureCase> {};

TEST_P(PairWriteFailures, LeaveTheStoredPairAsItWas) {
  const FailureCase& c = GetParam();
  std::string key(1700, 'k');
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  if (c.sizeLimit) {
    rlimit limit{c.sizeLimit, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  auto failure =
      extenderutil::writeCertificatePair(Path(c.certFile), std::string(c.certBytes, 'c'), Path(c.keyFile), key);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_TRUE(failure);
  EXPECT_STREQ(failure->format, c.format);
  EXPECT_EQ(failure->path, Path(std::strstr(c.format, "certificate") ? c.certFile : c.keyFile));
  EXPECT_THAT(failure->err.Message(), HasSubstr(c.error));
  EXPECT_EQ(ReadFile(dir / "a.crt"), "old certificate");
  EXPECT_EQ(ReadFile(dir / "a.key"), "old key");
  EXPECT_EQ(Entries(), (std::set<std::string>{"a.crt", "a.key", "keydir"})) << "no temporary file is left";
}

INSTANTIATE_TEST_SUITE_P(
    Table, PairWriteFailures,
    testing::Values(FailureCase{"NoCertificateDirectory", "/nonexistent/a.crt", "a.key", 10, 0,
                                "Failed to create certificate file '%s': %v", "No such file or directory"},
                    FailureCase{"NoKeyDirectory", "a.crt", "/nonexistent/a.key", 10, 0,
                                "Failed to create private key file '%s': %v", "No such file or directory"},
                    FailureCase{"CertificateDoesNotFit", "a.crt", "a.key", 4000, 2000,
                                "Failed to write certificate to file '%s': %v", "File too large"},
                    FailureCase{"KeyDoesNotFit", "a.crt", "a.key", 10, 1000,
                                "Failed to write private key to file '%s': %v", "File too large"},
                    FailureCase{"KeyPathIsADirectory", "a.crt", "keydir", 10, 0,
                                "Failed to write private key to file '%s': %v", "Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoredPair, AWriteReplacesBothFilesAndLeavesNothingElse) {
  chmod((dir / "a.crt").c_str(), 0640);
  chmod((dir / "a.key").c_str(), 0644);
  ASSERT_FALSE(extenderutil::writeCertificatePair(Path("a.crt"), "new certificate", Path("a.key"), "new key"));
  EXPECT_EQ(ReadFile(dir / "a.crt"), "new certificate");
  EXPECT_EQ(ReadFile(dir / "a.key"), "new key");
  struct stat cert, key;
  ASSERT_EQ(stat((dir / "a.crt").c_str(), &cert), 0);
  ASSERT_EQ(stat((dir / "a.key").c_str(), &key), 0);
  EXPECT_EQ(cert.st_mode & 07777, 0640u) << "the replaced certificate's mode";
  EXPECT_EQ(key.st_mode & 07777, 0600u);
  EXPECT_EQ(Entries(), (std::set<std::string>{"a.crt", "a.key", "keydir"}));
}

// The key that start-up finds beside a certificate, and whether it may be used with it.
struct KeyCase {
  const char* name;
  std::function<std::string(const testca::Issued& cert)> keyFile;
  const char* error;  // empty: the pair matches
};

class StoredKeyCases : public testing::TestWithParam<KeyCase> {};

TEST_P(StoredKeyCases, MatchOnlyTheCertificatesOwnKey) {
  static const testca::TestCA ca;
  static const testca::Issued cert = ca.Issue({});
  TempDir dir;
  std::string crt = (dir / "a.crt").string(), key = (dir / "a.key").string();
  WriteFile(crt, cert.PEM());
  WriteFile(key, GetParam().keyFile(cert));
  auto err = extenderutil::checkStoredKeyMatches(crt, key);
  if (*GetParam().error == '\0') {
    EXPECT_FALSE(err) << err.Message();
  } else {
    EXPECT_THAT(err.Message(), AllOf(HasSubstr(GetParam().error), HasSubstr("'" + key + "'")));
  }
}

std::string KeyPEM(testca::Key key, const EVP_CIPHER* cipher = nullptr) {
  BIO* bio = BIO_new(BIO_s_mem());
  char password[] = "secret";
  PEM_write_bio_PKCS8PrivateKey(bio, key.get(), cipher, cipher ? password : nullptr, cipher ? 6 : 0, nullptr, nullptr);
  char* data = nullptr;
  std::string pem(data, BIO_get_mem_data(bio, &data));
  BIO_free(bio);
  return pem;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoredKeyCases,
    testing::Values(
        KeyCase{"OwnKey", [](const testca::Issued& c) { return c.KeyPEM(); }, ""},
        KeyCase{"OtherRsaKey", [](const testca::Issued&) { return KeyPEM(testca::NewRsaKey()); },
                "does not belong to the certificate in"},
        KeyCase{"EcKey", [](const testca::Issued&) { return KeyPEM(testca::NewEcKey()); },
                "does not belong to the certificate in"},
        // Read without asking anyone for a pass phrase.
        KeyCase{"OwnKeyEncrypted", [](const testca::Issued& c) { return KeyPEM(c.key, EVP_aes_128_cbc()); },
                "holds no usable private key"},
        KeyCase{"Empty", [](const testca::Issued&) { return std::string(); }, "holds no usable private key"},
        KeyCase{"CertificateInstead", [](const testca::Issued& c) { return c.PEM(); }, "holds no usable private key"},
        KeyCase{"Truncated", [](const testca::Issued& c) { return c.KeyPEM().substr(0, 200); },
                "holds no usable private key"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
