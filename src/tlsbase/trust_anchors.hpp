#pragma once

#include <openssl/x509_vfy.h>

#include <string_view>

namespace tlsbase {

// Adds every PEM CERTIFICATE block of `pem` to the store; blocks of other types, with headers
// or that do not parse are skipped. Returns how many were added.
int AddPemCertificates(X509_STORE* store, std::string_view pem);

}  // namespace tlsbase
