#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <span>
#include <vector>

#include "tlsbase/openssl_ptr.hpp"

namespace secsh {

// An arbitrary-precision integer; the default value is zero.
class BigInt {
 public:
  BigInt() = default;
  BigInt(const BigInt& other);
  BigInt& operator=(const BigInt& other);
  BigInt(BigInt&&) noexcept = default;
  BigInt& operator=(BigInt&&) noexcept = default;

  // The non-negative integer whose big-endian magnitude is `magnitude`.
  static BigInt FromBytes(std::span<const std::uint8_t> magnitude);
  // A copy of an OpenSSL number, sign included.
  static BigInt FromBignum(const BIGNUM* bn);

  bool IsZero() const;
  // The magnitude, big-endian, without leading zero bytes; empty for zero. The sign is dropped.
  std::vector<std::uint8_t> Bytes() const;

 private:
  explicit BigInt(BIGNUM* bn);
  tlsbase::BignumPtr bn_;
};

}  // namespace secsh
