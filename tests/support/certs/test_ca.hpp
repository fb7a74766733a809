#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A small certificate authority made with OpenSSL while the tests run: certificates with any
// dates, names and extensions, signed CSRs and revocation lists. Failures abort the test binary.
namespace testca {

using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

Key NewRsaKey(int bits = 2048);
Key NewEcKey();

struct CertSpec {
  // "/OU=unit/CN=name": the elements in order, each "label=value".
  std::string subject = "/CN=test";
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  std::vector<std::string> crlDistributionPoints;
  std::chrono::seconds notBefore{-3600};  // from now
  std::chrono::seconds notAfter{30 * 86400};
  // An exact end in ASN.1 time text ("99991231235959Z"), in place of notAfter.
  std::string notAfterText;
  long serial = 0;  // 0: a random one
  bool isCA = false;
  bool basicConstraints = true;
  // OpenSSL's keyUsage text, e.g. "keyCertSign,cRLSign"; empty for none.
  std::string keyUsage;
  std::string digest = "SHA256";
  Key key;  // the subject's key; a new RSA key when empty
};

struct Issued {
  Cert cert;
  Key key;
  std::string PEM() const;
  std::string DER() const;
  std::string KeyPEM() const;
};

class TestCA {
 public:
  explicit TestCA(std::string subject = "/O=Test/CN=Test CA", CertSpec spec = {});

  Issued Issue(CertSpec spec) const;
  // A certificate for the request's subject, public key and alternative names: what the server
  // hands back in its registration reply.
  std::string SignCSR(std::string_view csrPEM, std::chrono::seconds validity = std::chrono::hours(24 * 365)) const;
  // A DER revocation list listing the serials, signed by `signer` (the CA's key when empty),
  // due for its next update `nextUpdate` from now and issued a day before that.
  std::string CRL(const std::vector<long>& revoked, Key signer = nullptr, std::string digest = "SHA256",
                  std::chrono::seconds nextUpdate = std::chrono::hours(24)) const;

  const Issued& Self() const { return self_; }
  std::string PEM() const { return self_.PEM(); }
  std::string DER() const { return self_.DER(); }

 private:
  Issued self_;
};

Issued SelfSigned(CertSpec spec);

std::string Base64(std::string_view bytes);

}  // namespace testca
