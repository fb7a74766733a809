/*
 * Turns OpenSSL's per-thread error queue into text for error messages, either as the full string
 * of the oldest entry or as the reason of the newest one.
 */
#include "tlsbase/openssl_error.hpp"

#include <openssl/err.h>

namespace tlsbase {

std::string TakeOpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::string OpenSSLErrorText(const char* fallback) {
  unsigned long code = 0, last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return fallback;
  const char* reason = ERR_reason_error_string(last);
  return reason ? reason : fallback;
}

}  // namespace tlsbase
