// Reads arbitrary bytes as the server's CA list reply: a map of certificates or an error of the
// decoder's own, and nothing left in OpenSSL's error queue for the next TLS call to trip over.
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "extenderutil/cert_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [cas, err] = extenderutil::decodeCAs(std::string_view(reinterpret_cast<const char*>(data), size));
  if (ERR_peek_error() != 0) __builtin_trap();
  if (err) {
    if (!err.Message().starts_with("failed to decode ca certs: ")) __builtin_trap();
    return 0;
  }
  for (const auto& [id, cert] : cas) {
    if (!cert) __builtin_trap();
  }
  return 0;
}
