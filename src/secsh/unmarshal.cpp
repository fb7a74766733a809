/*
 * Implements DecoderBase's reading steps: fixed-width integers and raw bytes advance consumed_
 * only when the read succeeds, and a length at or above the input size is refused before anything
 * is allocated.
 */
#include "secsh/unmarshal.hpp"

namespace secsh::detail {

errors::Result<std::uint64_t> DecoderBase::readFixed(std::size_t width) {
  auto [v, err] = ReadUint(r_, {scratch_.data(), width});
  if (!err) consumed_ += width;
  return {v, err};
}

errors::Result<std::uint32_t> DecoderBase::readLength() {
  auto [length, err] = readFixed(4);
  if (err) return {0, err};
  if (length >= bound_) return {0, errors::New("Truncated input")};
  return {static_cast<std::uint32_t>(length), {}};
}

errors::Error DecoderBase::readBytes(std::span<std::uint8_t> out) {
  if (auto err = ReadFull(r_, out)) return err;
  consumed_ += out.size();
  return {};
}

}  // namespace secsh::detail
