/*
 * Loads trust anchors from PEM text into an X509_STORE and counts the certificates added.
 */
#include "tlsbase/trust_anchors.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

#include "tlsbase/openssl_ptr.hpp"

namespace tlsbase {
namespace {

bool AddCertificate(X509_STORE* store, const unsigned char* der, long length) {
  const unsigned char* p = der;
  X509Ptr cert(d2i_X509(nullptr, &p, length));
  // The block must hold exactly one DER certificate with no bytes after it.
  if (!cert || p != der + length) return false;
  return X509_STORE_add_cert(store, cert.get()) == 1;
}

}  // namespace

int AddPemCertificates(X509_STORE* store, std::string_view pem) {
  if (pem.size() > INT_MAX) return 0;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return 0;
  int added = 0;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Reading stops at the end of the text or at the first block PEM_read_bio cannot read.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    OpenSSLBytesPtr ownName(name), ownHeader(header), ownData(data);
    // A block of another type or with any header lines is skipped without being counted.
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0' &&
        AddCertificate(store, data, length)) {
      ++added;
    }
  }
  // The last failed read leaves an error in the queue; clearing it keeps it out of later messages.
  ERR_clear_error();
  return added;
}

}  // namespace tlsbase
