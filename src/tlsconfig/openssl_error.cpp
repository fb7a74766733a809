/*
 * Reads the oldest error from OpenSSL's queue as text, clearing the queue, for tlsconfig's error
 * messages.
 */
#include "tlsconfig/openssl_error.hpp"

#include <openssl/err.h>

namespace tlsconfig {

std::string TakeOpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace tlsconfig
