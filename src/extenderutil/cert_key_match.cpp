/*
 * Checks that the key file pairs with the certificate file. Both are read as text, the certificate
 * is parsed as PEM, the key is read from a memory BIO with passphrase prompts refused, and OpenSSL
 * compares the two. Read and parse errors are returned as they are.
 */
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

#include "extenderutil/cert_decode.hpp"
#include "extenderutil/cert_pair.hpp"
#include "misc/text/read_text_file.hpp"
#include "tlsbase/openssl_ptr.hpp"
#include "textfmt/textfmt.hpp"

namespace extenderutil {
namespace {

// An encrypted key is not ours: fail instead of asking for a pass phrase on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

errors::Error checkStoredKeyMatches(const std::string& certFile, const std::string& keyFile) {
  auto [certPEM, certReadErr] = misc::ReadTextFile(certFile);
  if (certReadErr) return certReadErr;
  auto [cert, certErr] = ParseX509PEMCertificate(certPEM);
  if (certErr) return certErr;
  auto [keyPEM, keyReadErr] = misc::ReadTextFile(keyFile);
  if (keyReadErr) return keyReadErr;

  // BIO_new_mem_buf takes an int length, so larger files are refused before the cast.
  if (keyPEM.size() > INT_MAX) return textfmt::Errorf("the private key file '%s' is too large", keyFile);
  tlsbase::BioPtr bio(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
  tlsbase::EvpPkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  bool matches = key && X509_check_private_key(cert.get(), key.get()) == 1;
  // The outcome is taken first so the error queue is cleared on every path; a missing key is
  // reported ahead of a mismatch.
  ERR_clear_error();
  if (!key) return textfmt::Errorf("the private key file '%s' holds no usable private key", keyFile);
  if (!matches) {
    return textfmt::Errorf("the private key in '%s' does not belong to the certificate in '%s'", keyFile, certFile);
  }
  return {};
}

}  // namespace extenderutil
