/*
 * Builds the agent's key and certificate signing request. RequestCertificate makes an RSA key,
 * encodes it as PKCS#8 PEM and picks its signature algorithm. CreateCertificateRequest then turns
 * the subject into an X.509 name, sorts the alternative names into DNS and IP entries and emits
 * the signed request as PEM, and both results are stored on the context.
 */
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "extenderutil/cert_context.hpp"
#include "secsh/keys.hpp"
#include "textfmt/textfmt.hpp"
#include "tlsbase/openssl_error.hpp"
#include "tlsbase/openssl_ptr.hpp"

namespace extenderutil {
namespace {

// The address bytes of an IPv4 or zone-less IPv6 literal; an IPv4-mapped address gives 4 bytes.
std::vector<unsigned char> IPBytes(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return {buf, buf + 4};
  if (inet_pton(AF_INET6, text.c_str(), buf) != 1) return {};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(buf, mapped, sizeof mapped) == 0) return {buf + 12, buf + 16};
  return {buf, buf + 16};
}

errors::Error AddName(GENERAL_NAMES* names, int type, const unsigned char* data, size_t length) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_STRING* value = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
  // On failure both halves are freed here because neither is attached yet; the free calls accept
  // null.
  if (!name || !value || ASN1_STRING_set(value, data, static_cast<int>(length)) != 1) {
    GENERAL_NAME_free(name);
    ASN1_STRING_free(value);
    return errors::New("out of memory");
  }
  // set0 hands the string to the name, which then goes into the stack.
  GENERAL_NAME_set0_value(name, type, value);
  sk_GENERAL_NAME_push(names, name);
  return {};
}

// DNS names first, then IP addresses, each list in the given order.
errors::Result<tlsbase::GeneralNamesPtr> AltNames(const std::vector<std::string>& altNames) {
  tlsbase::GeneralNamesPtr names(GENERAL_NAMES_new());
  std::vector<std::vector<unsigned char>> ips;
  for (const auto& entry : altNames) {
    // Anything that parses as an address becomes an IP entry; all other text must be 7-bit ASCII
    // to fit a DNS name.
    if (auto ip = IPBytes(entry); !ip.empty()) {
      ips.push_back(std::move(ip));
      continue;
    }
    for (unsigned char c : entry) {
      if (c >= 0x80) return {nullptr, textfmt::Errorf("%q cannot be encoded as an IA5String", entry)};
    }
    if (auto err = AddName(names.get(), GEN_DNS, reinterpret_cast<const unsigned char*>(entry.data()), entry.size())) {
      return {nullptr, err};
    }
  }
  for (const auto& ip : ips) {
    if (auto err = AddName(names.get(), GEN_IPADD, ip.data(), ip.size())) return {nullptr, err};
  }
  return {std::move(names), {}};
}

errors::Result<std::string> CreateCertificateRequest(const secsh::Name& subject, const std::vector<std::string>& altNames,
                                                     const secsh::PrivateKey& key,
                                                     const secsh::X509SignatureAlgorithm& algorithm) {
  auto [name, nameErr] = secsh::NameToX509(subject);
  if (nameErr) return {{}, nameErr};
  auto [sans, sanErr] = AltNames(altNames);
  if (sanErr) return {{}, sanErr};

  tlsbase::X509ReqPtr req(X509_REQ_new());
  // Version 0 is the only version a PKCS#10 request defines.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_subject_name(req.get(), name.get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), key.Public()) != 1) {
    return {{}, errors::New(tlsbase::OpenSSLErrorText("cannot build the certificate request"))};
  }
  // The extension request attribute is added only when there is at least one name.
  if (sk_GENERAL_NAME_num(sans.get()) > 0) {
    tlsbase::X509ExtensionsPtr extensions(sk_X509_EXTENSION_new_null());
    X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, sans.get());
    if (!extensions || !san || sk_X509_EXTENSION_push(extensions.get(), san) <= 0 ||
        X509_REQ_add_extensions(req.get(), extensions.get()) != 1) {
      return {{}, errors::New(tlsbase::OpenSSLErrorText("cannot encode the subject alternative names"))};
    }
  }
  // The digest is looked up by the name chosen for the key; an unknown name fails the signing
  // step.
  const EVP_MD* digest = EVP_get_digestbyname(algorithm.Digest.c_str());
  if (!digest || X509_REQ_sign(req.get(), key.Public(), digest) <= 0) {
    return {{}, errors::New(tlsbase::OpenSSLErrorText("cannot sign the certificate request"))};
  }
  tlsbase::BioPtr bio(BIO_new(BIO_s_mem()));
  // A failed write only clears the queue; the empty text that results is what reports the failure
  // below.
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) ERR_clear_error();
  std::string pem = bio ? tlsbase::BioText(bio.get()) : std::string();
  if (pem.empty()) return {{}, errors::New("Failed to PEM encode certificate signing request data")};
  return {std::move(pem), {}};
}

}  // namespace

errors::Error CertContext::RequestCertificate(const secsh::Name* subject, const std::vector<std::string>& altNames) {
  if (!subject) return errors::New("invalid certificate subject name");
  // The key comment uses the subject's first organization, with a fixed fallback when there is
  // none.
  std::string comment = subject->Organization.empty() ? "Morvane Zirovize Key" : subject->Organization[0] + " Key";
  auto [rsa, err] = secsh::GenerateRsaKey(2048, "", "", comment);
  if (err) return err;
  // The PKCS#8 PEM is kept so WriteCertificate can store it beside the issued certificate.
  auto [keyPEM, keyErr] = secsh::MarshalPKCS8PrivateKey(rsa);
  if (keyErr) return keyErr;
  auto [algorithm, algErr] = secsh::GetX509SignatureAlgorithm(rsa);
  if (algErr) return algErr;
  auto [csrPEM, csrErr] = CreateCertificateRequest(*subject, altNames, rsa, algorithm);
  if (csrErr) return csrErr;
  // No lock: this runs before any connection exists.
  csr = std::move(csrPEM);
  key = std::move(keyPEM);
  return {};
}

}  // namespace extenderutil
