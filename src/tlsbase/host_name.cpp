/*
 * Prepares one SSL connection to check its peer: an IP address becomes the address the certificate
 * must name, and any other non-empty name is both sent as SNI and required in the certificate.
 */
#include "tlsbase/host_name.hpp"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <string>

#include "textfmt/textfmt.hpp"
#include "tlsbase/openssl_error.hpp"

namespace tlsbase {
namespace {

bool IsIpAddress(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

errors::Error VerifyHostName(SSL* ssl, std::string_view host) {
  std::string name(host);
  // Example: "[::1]" becomes "::1", which then parses as IPv6.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  bool ok;
  if (IsIpAddress(name)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  } else {
    ok = !name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
  }
  if (!ok) return textfmt::Errorf("cannot verify the TLS host name %q: %s", name, TakeOpenSslError());
  return {};
}

}  // namespace tlsbase
