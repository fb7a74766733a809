/*
 * Out-of-line helpers of the record encoder: a length-prefixed byte string, and the error for an
 * empty reference.
 */
#include "secsh/marshal.hpp"

namespace secsh::detail {

errors::Error EncoderBase::writeData(std::span<const std::uint8_t> data) {
  if (auto err = writeFixed(data.size(), 4)) return err;
  return w_.Write(data);
}

errors::Error EncoderBase::nilReference() { return errors::New("Marshal: value nil not implemented yet"); }

}  // namespace secsh::detail
