#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <openssl/bn.h>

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
  struct Free {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
  };
  explicit BigInt(BIGNUM* bn);
  std::unique_ptr<BIGNUM, Free> bn_;
};

}  // namespace secsh
