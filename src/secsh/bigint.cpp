/*
 * Wraps an OpenSSL BIGNUM in a BignumPtr; a null pointer stands for zero. Every allocating OpenSSL
 * call is checked, and a null result becomes std::bad_alloc.
 */
#include "secsh/bigint.hpp"

#include <new>

namespace secsh {
namespace {

BIGNUM* checked(BIGNUM* bn) {
  if (!bn) throw std::bad_alloc();
  return bn;
}

}  // namespace

BigInt::BigInt(BIGNUM* bn) : bn_(bn) {}

BigInt::BigInt(const BigInt& other) : bn_(other.bn_ ? checked(BN_dup(other.bn_.get())) : nullptr) {}

BigInt& BigInt::operator=(const BigInt& other) {
  // Builds the copy first and then move-assigns it, so a throwing BN_dup leaves this value
  // unchanged.
  if (this != &other) *this = BigInt(other);
  return *this;
}

BigInt BigInt::FromBytes(std::span<const std::uint8_t> magnitude) {
  return BigInt(checked(BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr)));
}

BigInt BigInt::FromBignum(const BIGNUM* bn) { return BigInt(checked(BN_dup(bn))); }

bool BigInt::IsZero() const { return !bn_ || BN_is_zero(bn_.get()); }

std::vector<std::uint8_t> BigInt::Bytes() const {
  if (!bn_) return {};
  // BN_num_bytes is 0 for zero, so zero gives an empty vector.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(bn_.get())));
  BN_bn2bin(bn_.get(), out.data());
  return out;
}

}  // namespace secsh
