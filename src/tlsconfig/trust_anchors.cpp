/*
 * Adds every usable PEM certificate block of a text to an X509_STORE and counts them. Local
 * deleters own the BIO, the parsed certificate and the buffers PEM_read_bio allocates.
 */
#include "tlsconfig/trust_anchors.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>

namespace tlsconfig {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

bool AddCertificate(X509_STORE* store, const unsigned char* der, long length) {
  const unsigned char* p = der;
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, length));
  // The block must hold one DER certificate with no bytes after it; X509_STORE_add_cert takes its
  // own reference, so cert can be freed on return.
  if (!cert || p != der + length) return false;
  return X509_STORE_add_cert(store, cert.get()) == 1;
}

}  // namespace

int AddPemCertificates(X509_STORE* store, std::string_view pem) {
  if (pem.size() > INT_MAX) return 0;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return 0;
  int added = 0;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Reading ends at the end of the text or at the first block that cannot be read; blocks of
    // other types or with header lines are skipped.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    std::unique_ptr<char, OpenSslFree> ownName(name), ownHeader(header);
    std::unique_ptr<unsigned char, OpenSslFree> ownData(data);
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0' &&
        AddCertificate(store, data, length)) {
      ++added;
    }
  }
  // Clears the error the last failed read leaves queued.
  ERR_clear_error();
  return added;
}

}  // namespace tlsconfig
