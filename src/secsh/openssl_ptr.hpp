/*
 * Gives OpenSSL objects unique_ptr ownership and reads two kinds of OpenSSL output as strings.
 * OpenSSLDeleter turns a free function, given as a template argument, into a deleter, so each
 * alias frees its object with the matching OpenSSL call. Two helpers turn the error queue and a
 * memory BIO into std::string.
 */
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

// OpenSSL objects owned through std::unique_ptr, freed by their own free function.
namespace secsh {

template <auto Free>
struct OpenSSLDeleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using BioPtr = std::unique_ptr<BIO, OpenSSLDeleter<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSSLDeleter<BN_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLDeleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSSLDeleter<X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OpenSSLDeleter<X509_NAME_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, OpenSSLDeleter<X509_REQ_free>>;
using X509CrlPtr = std::unique_ptr<X509_CRL, OpenSSLDeleter<X509_CRL_free>>;
using Asn1StringPtr = std::unique_ptr<ASN1_STRING, OpenSSLDeleter<ASN1_STRING_free>>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, OpenSSLDeleter<ASN1_OBJECT_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSSLDeleter<GENERAL_NAMES_free>>;
using X509ExtensionsPtr =
    std::unique_ptr<STACK_OF(X509_EXTENSION), OpenSSLDeleter<[](STACK_OF(X509_EXTENSION) * s) {
                      // The stack's elements are freed one by one before the stack itself, so
                      // dropping the pointer releases every extension it holds.
                      sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
                    }>>;

// The reason of the newest error in OpenSSL's queue (the queue is emptied), or `fallback`.
inline std::string OpenSSLErrorText(const char* fallback) {
  unsigned long code = 0, last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return fallback;
  // A code with no registered reason text gives a null pointer, and then the fallback is returned.
  const char* reason = ERR_reason_error_string(last);
  return reason ? reason : fallback;
}

// The contents of a memory BIO.
inline std::string BioText(BIO* bio) {
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio, &mem);
  // A BIO with no buffer gives an empty string; the stored length is used rather than a
  // terminator, so zero bytes inside the data are kept.
  return mem ? std::string(mem->data, mem->length) : std::string();
}

}  // namespace secsh
