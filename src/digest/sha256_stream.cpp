/*
 * Wraps an OpenSSL digest context for SHA-256. Hex finalizes the context, so it comes after the
 * last Add.
 */
#include "digest/sha256_stream.hpp"

#include <new>

namespace digest {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  // A failed allocation or init is thrown as bad_alloc.
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

void Sha256::Add(std::span<const std::uint8_t> data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }

std::string Sha256::Hex() {
  static constexpr char kDigits[] = "0123456789abcdef";
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(ctx_.get(), sum, &length);
  std::string text(2 * length, '0');
  for (unsigned i = 0; i < length; ++i) {
    // High nibble first: the byte 0xa5 gives "a5".
    text[2 * i] = kDigits[sum[i] >> 4];
    text[2 * i + 1] = kDigits[sum[i] & 0xf];
  }
  return text;
}

}  // namespace digest
