#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace digest {

// SHA-256 of bytes fed in pieces, for data that is never held whole.
class Sha256 {
 public:
  Sha256();
  void Add(std::span<const std::uint8_t> data);
  // The digest of everything added, as 64 lower-case hexadecimal digits. Ends the stream.
  std::string Hex();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace digest
