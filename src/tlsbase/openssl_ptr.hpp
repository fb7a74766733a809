/*
 * Gives each OpenSSL object type a std::unique_ptr alias whose deleter calls that type's own free
 * function, so ownership follows C++ moves and each object is freed once when its owner goes away.
 * OpenSSLDeleter takes the free function as a template value, so plain functions and capture-less
 * lambdas can both serve.
 */
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

// OpenSSL objects owned through std::unique_ptr, freed by their own free function.
namespace tlsbase {

// Free is a value, not a type: a function such as X509_free, or a lambda where the free needs
// extra arguments or is a macro.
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
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSSLDeleter<X509_STORE_free>>;
using Asn1StringPtr = std::unique_ptr<ASN1_STRING, OpenSSLDeleter<ASN1_STRING_free>>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, OpenSSLDeleter<ASN1_OBJECT_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSSLDeleter<GENERAL_NAMES_free>>;
using X509ExtensionsPtr =
    std::unique_ptr<STACK_OF(X509_EXTENSION), OpenSSLDeleter<[](STACK_OF(X509_EXTENSION) * s) {
                      // Frees each extension held by the stack, then the stack itself.
                      sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
                    }>>;
using SslPtr = std::unique_ptr<SSL, OpenSSLDeleter<SSL_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSSLDeleter<SSL_CTX_free>>;
using SslSessionPtr = std::unique_ptr<SSL_SESSION, OpenSSLDeleter<SSL_SESSION_free>>;
// OPENSSL_free is a macro; strings and buffers that OpenSSL allocated go through this one.
using OpenSSLBytesPtr = std::unique_ptr<void, OpenSSLDeleter<[](void* p) { OPENSSL_free(p); }>>;

// The contents of a memory BIO.
inline std::string BioText(BIO* bio) {
  // Stays null when the BIO has no memory buffer, which gives an empty string.
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio, &mem);
  // Copies exactly length bytes, so zero bytes inside are kept and no terminator is needed; the
  // BIO keeps its own buffer.
  return mem ? std::string(mem->data, mem->length) : std::string();
}

}  // namespace tlsbase
