#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "secsh/pkix_name.hpp"

// Key records: the agent's RSA key pair and what is derived from it.
namespace secsh {

class PublicKey {
 public:
  virtual ~PublicKey() = default;
  virtual std::string Type() const = 0;
  // Bit length of the key.
  virtual int Size() const = 0;
  // The Secure Shell public-key blob.
  virtual errors::Result<std::vector<std::uint8_t>> Serialize() const = 0;
  virtual std::string String() const = 0;
};

class PrivateKey {
 public:
  virtual ~PrivateKey() = default;
  virtual std::unique_ptr<secsh::PublicKey> PublicKey() const = 0;
  // The bare key, for signing with the X.509 library; owned by the record.
  virtual EVP_PKEY* Public() const = 0;
  // The private key in the key type's own DER form (PKCS#1 for RSA).
  virtual errors::Result<std::vector<std::uint8_t>> MarshalASN1() const = 0;
  virtual std::string String() const = 0;
};

class RsaPublicKey final : public PublicKey {
 public:
  RsaPublicKey(std::shared_ptr<EVP_PKEY> key, std::string id, std::string groupID, std::string comment);
  std::string Type() const override { return "ssh-rsa"; }
  int Size() const override;
  errors::Result<std::vector<std::uint8_t>> Serialize() const override;
  // "group:id (fingerprint)", or "id (fingerprint)" without a group.
  std::string String() const override;

 private:
  std::shared_ptr<EVP_PKEY> publicKey;
  std::string id, groupID, comment;
};

class RsaPrivateKey final : public PrivateKey {
 public:
  RsaPrivateKey() = default;
  RsaPrivateKey(std::shared_ptr<EVP_PKEY> key, std::string id, std::string groupID, std::string comment);

  std::string ID, GroupID, Type = "ssh-rsa", Comment;

  std::unique_ptr<secsh::PublicKey> PublicKey() const override;
  EVP_PKEY* Public() const override { return privateKey.get(); }
  errors::Result<std::vector<std::uint8_t>> MarshalASN1() const override;
  // "bits fingerprint comment".
  std::string String() const override;

 private:
  std::shared_ptr<EVP_PKEY> privateKey;
};

// A two-prime RSA key with exponent 65537 from the system's secure random source.
errors::Result<RsaPrivateKey> GenerateRsaKey(int bits, std::string id, std::string groupID,
                                             std::string comment);

// The key as unencrypted PKCS#8 PEM ("PRIVATE KEY"); RSA and ECDSA keys only.
errors::Result<std::string> MarshalPKCS8PrivateKey(const PrivateKey& key);

struct X509SignatureAlgorithm {
  std::string Name;
  ObjectIdentifier OID;
  // The digest to sign with, by its OpenSSL name.
  std::string Digest;
};

errors::Result<X509SignatureAlgorithm> GetX509SignatureAlgorithm(const PrivateKey& key);

// "SHA256:" and the unpadded Base64 of the SHA-256 of the key's blob.
std::string Fingerprint(const PublicKey& key);

}  // namespace secsh
