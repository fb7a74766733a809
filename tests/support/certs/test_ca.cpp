/*
 * Builds X.509 certificates, signed CSRs and DER revocation lists with OpenSSL for tests. Make is
 * the single path for CA, issued and self-signed certificates. It fills serial, validity, names
 * and extensions from a CertSpec, then signs with the issuer's key or with the certificate's own.
 * TestCA keeps its own certificate and key in self_ and uses them as issuer for Issue, SignCSR and
 * CRL. Every OpenSSL failure goes through Check, which prints the error queue and aborts.
 */
#include "test_ca.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace testca {
namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "test CA: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

std::string BioString(BIO* bio) {
  char* data = nullptr;
  // Memory BIO data is not NUL-terminated, so the string is built from the returned length.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n);
}

// Splits on '/' and then on the first '=': "/O=Test/CN=Test CA" gives O=Test and CN=Test CA.
// Values may contain '=' but not '/', and an empty subject gives an empty name. A trailing '/'
// leaves an element with no '=' and aborts.
X509_NAME* ParseSubject(const std::string& subject) {
  X509_NAME* name = X509_NAME_new();
  size_t at = 0;
  while (at < subject.size()) {
    Check(subject[at] == '/', "subject syntax");
    size_t end = subject.find('/', at + 1);
    std::string element = subject.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    size_t eq = element.find('=');
    Check(eq != std::string::npos, "subject element");
    std::string value = element.substr(eq + 1);
    Check(X509_NAME_add_entry_by_txt(name, element.substr(0, eq).c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.data()),
                                     static_cast<int>(value.size()), -1, 0) == 1,
          "subject entry");
    at = end == std::string::npos ? subject.size() : end;
  }
  return name;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // The context carries the issuer, so issuer-dependent extension values are resolved against it.
  // For self-signed certificates, callers pass the certificate itself.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string Join(const std::string& prefix, const std::vector<std::string>& values, std::string out = {}) {
  for (const auto& v : values) out += (out.empty() ? "" : ",") + prefix + v;
  return out;
}

const EVP_MD* Digest(const std::string& name) {
  const EVP_MD* md = EVP_get_digestbyname(name.c_str());
  Check(md != nullptr, "digest lookup");
  return md;
}

// Signs a certificate for spec.key (or a new key) with `signerKey`; `issuer` null means itself.
Issued Make(CertSpec spec, X509* issuer, EVP_PKEY* signerKey) {
  Issued out;
  out.key = spec.key ? spec.key : NewRsaKey();
  out.cert = Cert(X509_new(), X509_free);
  X509* cert = out.cert.get();
  // The version value 2 marks an X.509 v3 certificate, which the extensions added below require.
  X509_set_version(cert, 2);
  long serial = spec.serial;
  if (serial == 0) {
    Check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "serial");
    // The mask keeps the random serial positive, and setting the low bit keeps it from being zero.
    serial = (serial & 0x7FFFFFFFFFFFL) | 1;
  }
  ASN1_INTEGER_set_int64(X509_get_serialNumber(cert), serial);
  // Validity offsets are seconds relative to now, so the default notBefore lies an hour in the
  // past.
  X509_gmtime_adj(X509_getm_notBefore(cert), spec.notBefore.count());
  if (spec.notAfterText.empty()) {
    X509_gmtime_adj(X509_getm_notAfter(cert), spec.notAfter.count());
  } else {
    Check(ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), spec.notAfterText.c_str()) == 1, "end of validity");
  }
  X509_NAME* subject = ParseSubject(spec.subject);
  X509_set_subject_name(cert, subject);
  // With no issuer, the issuer name is the subject itself, which makes the certificate
  // self-signed.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
  X509_NAME_free(subject);
  X509_set_pubkey(cert, out.key.get());

  X509* ctxIssuer = issuer ? issuer : cert;
  // basicConstraints can be switched off to produce a certificate without that extension; a CA
  // gets it marked critical.
  if (spec.basicConstraints) {
    AddExtension(cert, ctxIssuer, NID_basic_constraints, spec.isCA ? "critical,CA:TRUE" : "CA:FALSE");
  }
  if (!spec.keyUsage.empty()) AddExtension(cert, ctxIssuer, NID_key_usage, spec.keyUsage);
  AddExtension(cert, ctxIssuer, NID_subject_key_identifier, "hash");
  std::string san = Join("IP:", spec.ipAddresses, Join("DNS:", spec.dnsNames));
  if (!san.empty()) AddExtension(cert, ctxIssuer, NID_subject_alt_name, san);
  if (!spec.crlDistributionPoints.empty()) {
    AddExtension(cert, ctxIssuer, NID_crl_distribution_points, Join("URI:", spec.crlDistributionPoints));
  }
  // Signs with the issuer's key when one is given, and otherwise with the subject's own key.
  Check(X509_sign(cert, signerKey ? signerKey : out.key.get(), Digest(spec.digest)) > 0, "certificate signing");
  return out;
}

}  // namespace

Key NewRsaKey(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  Check(key != nullptr, "RSA key generation");
  return Key(key, EVP_PKEY_free);
}

Key NewEcKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "EC key generation");
  return Key(key, EVP_PKEY_free);
}

std::string Issued::PEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  std::string out = BioString(bio);
  BIO_free(bio);
  return out;
}

std::string Issued::DER() const {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  Check(n > 0, "certificate encoding");
  std::string out(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  return out;
}

std::string Issued::KeyPEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::string out = BioString(bio);
  BIO_free(bio);
  return out;
}

TestCA::TestCA(std::string subject, CertSpec spec) {
  spec.subject = std::move(subject);
  spec.isCA = true;
  // The CA key usage is defaulted only when the caller set none.
  if (spec.keyUsage.empty()) spec.keyUsage = "critical,keyCertSign,cRLSign";
  self_ = Make(std::move(spec), nullptr, nullptr);
}

Issued TestCA::Issue(CertSpec spec) const { return Make(std::move(spec), self_.cert.get(), self_.key.get()); }

std::string TestCA::SignCSR(std::string_view csrPEM, std::chrono::seconds validity) const {
  BIO* bio = BIO_new_mem_buf(csrPEM.data(), static_cast<int>(csrPEM.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  Check(req != nullptr, "CSR parsing");
  EVP_PKEY* requestKey = X509_REQ_get0_pubkey(req);
  // Checks the request's signature against its own public key before issuing; an invalid CSR
  // aborts.
  Check(requestKey != nullptr && X509_REQ_verify(req, requestKey) == 1, "CSR signature");

  Issued issued;
  issued.cert = Cert(X509_new(), X509_free);
  X509* cert = issued.cert.get();
  X509_set_version(cert, 2);
  long serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  ASN1_INTEGER_set_int64(X509_get_serialNumber(cert), (serial & 0x7FFFFFFFFFFFL) | 1);
  // The certificate is valid from a minute ago, so a verifier whose clock runs slightly behind
  // still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), validity.count());
  X509_set_subject_name(cert, X509_REQ_get_subject_name(req));
  X509_set_issuer_name(cert, X509_get_subject_name(self_.cert.get()));
  X509_set_pubkey(cert, requestKey);
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(req);
  // Only subject alternative names are taken from the request. Every other requested extension is
  // dropped and replaced by fixed basic constraints and key usage.
  for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(extensions, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) == NID_subject_alt_name) X509_add_ext(cert, ext, -1);
  }
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  AddExtension(cert, self_.cert.get(), NID_basic_constraints, "CA:FALSE");
  AddExtension(cert, self_.cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  X509_REQ_free(req);
  Check(X509_sign(cert, self_.key.get(), EVP_sha256()) > 0, "certificate signing");
  // Only the certificate is returned; issued.key stays empty because the key belongs to the
  // requester.
  return issued.PEM();
}

std::string TestCA::CRL(const std::vector<long>& revoked, Key signer, std::string digest,
                        std::chrono::seconds nextUpdate) const {
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(self_.cert.get()));
  // lastUpdate is nextUpdate minus a day. With the default 24 h it is now; with -1 h it is 25 h
  // ago and the list is already past its next update.
  ASN1_TIME* issued = X509_gmtime_adj(nullptr, static_cast<long>((nextUpdate - std::chrono::hours(24)).count()));
  ASN1_TIME* next = X509_gmtime_adj(nullptr, static_cast<long>(nextUpdate.count()));
  X509_CRL_set1_lastUpdate(crl, issued);
  X509_CRL_set1_nextUpdate(crl, next);
  for (long serial : revoked) {
    X509_REVOKED* entry = X509_REVOKED_new();
    ASN1_INTEGER* number = ASN1_INTEGER_new();
    ASN1_INTEGER_set_int64(number, serial);
    X509_REVOKED_set_serialNumber(entry, number);
    X509_REVOKED_set_revocationDate(entry, issued);
    X509_CRL_add0_revoked(crl, entry);
    ASN1_INTEGER_free(number);
  }
  ASN1_TIME_free(issued);
  ASN1_TIME_free(next);
  // Entries are sorted by serial before signing, so the signature covers the sorted order.
  X509_CRL_sort(crl);
  // A signer key other than the CA's yields a list whose signature does not match the CA
  // certificate.
  Check(X509_CRL_sign(crl, signer ? signer.get() : self_.key.get(), Digest(digest)) > 0, "CRL signing");
  unsigned char* der = nullptr;
  int n = i2d_X509_CRL(crl, &der);
  Check(n > 0, "CRL encoding");
  std::string out(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  X509_CRL_free(crl);
  return out;
}

Issued SelfSigned(CertSpec spec) { return Make(std::move(spec), nullptr, nullptr); }

std::string Base64(std::string_view bytes) {
  // Reserves four characters per started 3-byte group plus the NUL that EVP_EncodeBlock writes: 5
  // bytes reserve 9, and resizing to the returned 8 drops the terminator.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

}  // namespace testca
