#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include "secsh/keys.hpp"
#include "support/certs/test_ca.hpp"

namespace {

using testing::MatchesRegex;

const secsh::RsaPrivateKey& Key() {
  static const secsh::RsaPrivateKey key = [] {
    auto [k, err] = secsh::GenerateRsaKey(2048, "id1", "grp", "Org Key");
    EXPECT_FALSE(err);
    return k;
  }();
  return key;
}

TEST(GenerateRsaKey, StandardKeyWithTheRecordFields) {
  const auto& key = Key();
  EXPECT_EQ(key.Type, "ssh-rsa");
  EXPECT_EQ(key.ID, "id1");
  EXPECT_EQ(key.GroupID, "grp");
  EXPECT_EQ(key.Comment, "Org Key");
  EXPECT_EQ(EVP_PKEY_get_base_id(key.Public()), EVP_PKEY_RSA);
  EXPECT_EQ(key.PublicKey()->Size(), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.Public(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);

  EXPECT_TRUE(secsh::GenerateRsaKey(0, "", "", "").err);
}

TEST(RsaPublicKey, BlobLayoutAndFingerprint) {
  auto pub = Key().PublicKey();
  auto [blob, err] = pub->Serialize();
  ASSERT_FALSE(err);
  // "ssh-rsa", then e = 65537, then n (2048 bits, high bit set, so one leading zero byte).
  const std::vector<std::uint8_t> head{0, 0, 0, 7, 's', 's', 'h', '-', 'r', 's', 'a', 0, 0, 0, 3, 1, 0, 1, 0, 0, 1, 1, 0};
  ASSERT_EQ(blob.size(), head.size() + 256);
  EXPECT_EQ(std::vector<std::uint8_t>(blob.begin(), blob.begin() + head.size()), head);

  std::string fp = secsh::Fingerprint(*pub);
  EXPECT_THAT(fp, MatchesRegex("SHA256:[A-Za-z0-9+/]{43}"));
  EXPECT_EQ(pub->String(), "grp:id1 (" + fp + ")");
  EXPECT_EQ(Key().String(), "2048 " + fp + " Org Key");
  auto [plain, perr] = secsh::GenerateRsaKey(1024, "solo", "", "");
  ASSERT_FALSE(perr);
  EXPECT_EQ(plain.PublicKey()->String(), "solo (" + secsh::Fingerprint(*plain.PublicKey()) + ")");
}

TEST(MarshalPKCS8PrivateKey, RsaKeyRoundTrips) {
  auto [pem, err] = secsh::MarshalPKCS8PrivateKey(Key());
  ASSERT_FALSE(err);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* back = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(back, Key().Public()), 1);
  EVP_PKEY_free(back);
}

// A key record of another type, to reach the other branches of the exporters.
class OtherKey final : public secsh::PrivateKey {
 public:
  class Pub final : public secsh::PublicKey {
   public:
    explicit Pub(std::string type) : type_(std::move(type)) {}
    std::string Type() const override { return type_; }
    int Size() const override { return 256; }
    errors::Result<std::vector<std::uint8_t>> Serialize() const override { return {{}, errors::New("no blob")}; }
    std::string String() const override { return type_; }

   private:
    std::string type_;
  };
  OtherKey(std::string type, testca::Key key) : type_(std::move(type)), key_(std::move(key)) {}
  std::unique_ptr<secsh::PublicKey> PublicKey() const override { return std::make_unique<Pub>(type_); }
  EVP_PKEY* Public() const override { return key_.get(); }
  errors::Result<std::vector<std::uint8_t>> MarshalASN1() const override {
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(key_.get(), &der);
    std::vector<std::uint8_t> out(der, der + n);
    OPENSSL_free(der);
    return {out, {}};
  }
  std::string String() const override { return type_; }

 private:
  std::string type_;
  testca::Key key_;
};

TEST(MarshalPKCS8PrivateKey, EcdsaKeysAndUnsupportedTypes) {
  auto ec = testca::NewEcKey();
  auto [pem, err] = secsh::MarshalPKCS8PrivateKey(OtherKey("ecdsa-sha2-nistp256", ec));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));

  EXPECT_EQ(secsh::MarshalPKCS8PrivateKey(OtherKey("ssh-ed25519", ec)).err.Message(),
            "asymmetric key export is not supported for key type ssh-ed25519");
  // DER of the wrong kind for the named type.
  EXPECT_TRUE(secsh::MarshalPKCS8PrivateKey(OtherKey("ssh-rsa", ec)).err);
}

TEST(GetX509SignatureAlgorithm, ByKeyType) {
  struct Case {
    const char* type;
    const char* oid;
  };
  auto ec = testca::NewEcKey();
  for (auto c : {Case{"ssh-rsa", "1.2.840.113549.1.1.11"}, Case{"ecdsa-sha2-nistp224", "1.2.840.10045.4.3.2"},
                 Case{"ecdsa-sha2-nistp256", "1.2.840.10045.4.3.2"}, Case{"ecdsa-sha2-nistp384", "1.2.840.10045.4.3.3"},
                 Case{"ecdsa-sha2-nistp521", "1.2.840.10045.4.3.4"}}) {
    auto [alg, err] = secsh::GetX509SignatureAlgorithm(OtherKey(c.type, ec));
    ASSERT_FALSE(err) << c.type;
    EXPECT_EQ(secsh::OIDString(alg.OID), c.oid) << c.type;
  }
  EXPECT_EQ(secsh::GetX509SignatureAlgorithm(OtherKey("ssh-dss", ec)).err.Message(), "Unsupported key type 'ssh-dss'");
}

TEST(FingerprintDeathTest, UnserialisableKeyIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OtherKey::Pub broken("x");
  EXPECT_EXIT(secsh::Fingerprint(broken), testing::ExitedWithCode(1), "no blob");
}

}  // namespace
