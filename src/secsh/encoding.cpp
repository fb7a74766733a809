/*
 * Writes and reads the big-endian integers and length-prefixed byte strings of the Secure Shell
 * wire format over secsh's Writer and Reader. The Write* forms stage fixed-width numbers in the
 * caller's Scratch buffer; the Encode* forms use local arrays.
 */
#include "secsh/encoding.hpp"

#include <algorithm>
#include <vector>

namespace secsh {
namespace {

void putBigEndian(std::uint8_t* out, std::uint64_t v, std::size_t width) {
  // Fills from the last byte backwards; v=0x0102 with width 4 gives 00 00 01 02, and bytes above
  // width are dropped.
  for (std::size_t i = width; i-- > 0; v >>= 8) out[i] = static_cast<std::uint8_t>(v);
}

}  // namespace

errors::Error EncodeInt32(Writer& w, std::int32_t v) {
  std::uint8_t bytes[4];
  // Through uint32, so -1 becomes FF FF FF FF.
  putBigEndian(bytes, static_cast<std::uint32_t>(v), 4);
  return w.Write(bytes);
}

errors::Error EncodeData(Writer& w, std::span<const std::uint8_t> data) {
  std::uint8_t length[4];
  putBigEndian(length, data.size(), 4);
  // Length and data go in two writes; a failed length write skips the data.
  if (auto err = w.Write(length)) return err;
  return w.Write(data);
}

errors::Error EncodeString(Writer& w, std::string_view text) {
  return EncodeData(w, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

errors::Error EncodeBigInt(Writer& w, const BigInt& v) {
  const std::vector<std::uint8_t> magnitude = v.Bytes();
  // Example: magnitude {0x80} gives 00 00 00 02 00 80, so the leading high bit is not read as a
  // sign; {0x7F} gives 00 00 00 01 7F.
  const bool pad = !magnitude.empty() && (magnitude[0] & 0x80) != 0;
  std::vector<std::uint8_t> out(4 + pad + magnitude.size());
  putBigEndian(out.data(), pad + magnitude.size(), 4);
  std::copy(magnitude.begin(), magnitude.end(), out.begin() + 4 + pad);
  // The whole record goes to the sink in one write.
  return w.Write(out);
}

errors::Error WriteBigEndian(Writer& w, Scratch& scratch, std::uint64_t v, std::size_t width) {
  putBigEndian(scratch.data(), v, width);
  return w.Write({scratch.data(), width});
}

errors::Error WriteUint32(Writer& w, Scratch& scratch, std::uint32_t v) {
  return WriteBigEndian(w, scratch, v, 4);
}

errors::Error WriteInt64(Writer& w, Scratch& scratch, std::int64_t v) {
  return WriteBigEndian(w, scratch, static_cast<std::uint64_t>(v), 8);
}

errors::Error WriteUint64(Writer& w, Scratch& scratch, std::uint64_t v) {
  return WriteBigEndian(w, scratch, v, 8);
}

errors::Result<std::uint64_t> ReadUint(Reader& r, std::span<std::uint8_t> buffer) {
  if (auto err = ReadFull(r, buffer)) return {0, err};
  std::uint64_t v = 0;
  // Shifts each byte in; 00 00 01 00 gives 256.
  for (std::uint8_t b : buffer) v = v << 8 | b;
  return {v, {}};
}

errors::Result<std::int64_t> ReadInt(Reader& r, std::span<std::uint8_t> buffer) {
  auto [v, err] = ReadUint(r, buffer);
  // No sign extension: four FF bytes give 4294967295, not -1; only an 8-byte buffer can give a
  // negative value.
  return {static_cast<std::int64_t>(v), err};
}

}  // namespace secsh
