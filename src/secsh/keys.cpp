/*
 * Implements the RSA key records on EVP_PKEY handles shared between a private key and the public
 * records made from it. The public record builds the Secure Shell blob ("ssh-rsa", e, n) that
 * Fingerprint hashes with SHA-256. PKCS#8 export parses the key's own DER back into a key object
 * and writes it as PEM, and key types are mapped to X.509 signature algorithms.
 */
#include "secsh/keys.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <utility>

#include "logging/logging.hpp"
#include "secsh/encoding.hpp"
#include "textfmt/textfmt.hpp"
#include "tlsbase/openssl_error.hpp"
#include "tlsbase/openssl_ptr.hpp"

namespace secsh {
namespace {

// The deleter is EVP_PKEY_free, so the key is freed when the last record holding it goes.
std::shared_ptr<EVP_PKEY> Share(EVP_PKEY* key) { return {key, EVP_PKEY_free}; }

// EVP_PKEY_get_bn_param hands back a new BIGNUM the caller owns.
errors::Result<BigInt> KeyNumber(EVP_PKEY* key, const char* param) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &bn) != 1) {
    return {{}, errors::New(tlsbase::OpenSSLErrorText("cannot read the RSA key"))};
  }
  // Freed after BigInt copies it, also when the copy throws.
  tlsbase::BignumPtr owned(bn);
  return {BigInt::FromBignum(bn), {}};
}

std::string Base64NoPadding(const unsigned char* data, size_t length) {
  // Four characters per three input bytes, rounded up, plus one for the NUL EVP_EncodeBlock
  // writes. A 32-byte digest gives room for 45, EVP returns 44 with one '=', and stripping leaves
  // 43.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(length));
  out.resize(n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

}  // namespace

RsaPublicKey::RsaPublicKey(std::shared_ptr<EVP_PKEY> key, std::string id, std::string groupID,
                           std::string comment)
    : publicKey(std::move(key)), id(std::move(id)), groupID(std::move(groupID)), comment(std::move(comment)) {}

int RsaPublicKey::Size() const { return EVP_PKEY_get_bits(publicKey.get()); }

errors::Result<std::vector<std::uint8_t>> RsaPublicKey::Serialize() const {
  // e goes before n in the blob, and the fingerprint depends on that order.
  auto [e, errE] = KeyNumber(publicKey.get(), OSSL_PKEY_PARAM_RSA_E);
  if (errE) return {{}, errE};
  auto [n, errN] = KeyNumber(publicKey.get(), OSSL_PKEY_PARAM_RSA_N);
  if (errN) return {{}, errN};
  BufferWriter blob;
  if (auto err = EncodeString(blob, Type())) return {{}, err};
  if (auto err = EncodeBigInt(blob, e)) return {{}, err};
  if (auto err = EncodeBigInt(blob, n)) return {{}, err};
  return {std::move(blob.Bytes()), {}};
}

std::string RsaPublicKey::String() const {
  if (!groupID.empty()) return textfmt::Sprintf("%s:%s (%s)", groupID, id, Fingerprint(*this));
  return textfmt::Sprintf("%s (%s)", id, Fingerprint(*this));
}

RsaPrivateKey::RsaPrivateKey(std::shared_ptr<EVP_PKEY> key, std::string id, std::string groupID,
                             std::string comment)
    : ID(std::move(id)), GroupID(std::move(groupID)), Comment(std::move(comment)), privateKey(std::move(key)) {}

std::unique_ptr<secsh::PublicKey> RsaPrivateKey::PublicKey() const {
  // The public record shares the same EVP_PKEY handle and copies the id, group and comment.
  return std::make_unique<RsaPublicKey>(privateKey, ID, GroupID, Comment);
}

errors::Result<std::vector<std::uint8_t>> RsaPrivateKey::MarshalASN1() const {
  unsigned char* der = nullptr;
  // A default-constructed record has no key and takes the error path. i2d_PrivateKey allocates the
  // DER buffer because der starts as null.
  int length = privateKey ? i2d_PrivateKey(privateKey.get(), &der) : -1;
  if (length <= 0) return {{}, errors::New(tlsbase::OpenSSLErrorText("cannot encode the RSA key"))};
  std::vector<std::uint8_t> out(der, der + length);
  // Wipes the OpenSSL buffer before freeing it; the returned vector holds its own copy.
  OPENSSL_clear_free(der, length);
  return {std::move(out), {}};
}

std::string RsaPrivateKey::String() const {
  auto pub = PublicKey();
  // Example: "2048 SHA256:... comment".
  return textfmt::Sprintf("%d %s %s", pub->Size(), Fingerprint(*pub), Comment);
}

errors::Result<RsaPrivateKey> GenerateRsaKey(int bits, std::string id, std::string groupID,
                                             std::string comment) {
  // Rejected before the cast to unsigned, where a negative size would become a huge one.
  if (bits <= 0) return {{}, textfmt::Errorf("invalid RSA key size %d", bits)};
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!key) return {{}, errors::New(tlsbase::OpenSSLErrorText("RSA key generation failed"))};
  return {RsaPrivateKey(Share(key), std::move(id), std::move(groupID), std::move(comment)), {}};
}

errors::Result<std::string> MarshalPKCS8PrivateKey(const PrivateKey& key) {
  std::string type = key.PublicKey()->Type();
  auto [der, err] = key.MarshalASN1();
  if (err) return {{}, err};
  int pkeyType;
  if (type == "ssh-rsa") {
    pkeyType = EVP_PKEY_RSA;
  } else if (type.starts_with("ecdsa-sha2-")) {
    pkeyType = EVP_PKEY_EC;
  } else {
    return {{}, textfmt::Errorf("asymmetric key export is not supported for key type %s", type)};
  }
  // d2i_PrivateKey advances p, so a copy of the pointer is passed.
  const unsigned char* p = der.data();
  tlsbase::EvpPkeyPtr parsed(d2i_PrivateKey(pkeyType, nullptr, &p, static_cast<long>(der.size())));
  // Wiped right after parsing, before the result is checked, so both paths clear it.
  OPENSSL_cleanse(der.data(), der.size());
  if (!parsed) return {{}, errors::New(tlsbase::OpenSSLErrorText("cannot parse the private key"))};

  tlsbase::BioPtr bio(BIO_new(BIO_s_mem()));
  // A null cipher writes the key unencrypted.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), parsed.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    // Drops the errors OpenSSL queued, since the message here does not use them.
    ERR_clear_error();
    return {{}, errors::New("Failed to pem encode asymmetric key")};
  }
  std::string pem = tlsbase::BioText(bio.get());
  // An empty PEM text is treated as a failed encoding.
  if (pem.empty()) return {{}, errors::New("Failed to pem encode asymmetric key")};
  return {std::move(pem), {}};
}

errors::Result<X509SignatureAlgorithm> GetX509SignatureAlgorithm(const PrivateKey& key) {
  std::string type = key.PublicKey()->Type();
  if (type == "ssh-rsa") return {{"SHA256-RSA", {1, 2, 840, 113549, 1, 1, 11}, "SHA256"}, {}};
  // The two smaller curves share the SHA-256 algorithm.
  if (type == "ecdsa-sha2-nistp224" || type == "ecdsa-sha2-nistp256") {
    return {{"ECDSA-SHA256", {1, 2, 840, 10045, 4, 3, 2}, "SHA256"}, {}};
  }
  if (type == "ecdsa-sha2-nistp384") return {{"ECDSA-SHA384", {1, 2, 840, 10045, 4, 3, 3}, "SHA384"}, {}};
  if (type == "ecdsa-sha2-nistp521") return {{"ECDSA-SHA512", {1, 2, 840, 10045, 4, 3, 4}, "SHA512"}, {}};
  return {{}, textfmt::Errorf("Unsupported key type '%s'", type)};
}

std::string Fingerprint(const PublicKey& key) {
  auto [blob, err] = key.Serialize();
  // Fingerprint has no error result, so a failed blob goes to logging::Fatalf.
  if (err) logging::Fatalf(err.Message());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(blob.data(), blob.size(), digest);
  return "SHA256:" + Base64NoPadding(digest, sizeof digest);
}

}  // namespace secsh
