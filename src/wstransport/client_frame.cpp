#include "wstransport/client_frame.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

namespace wstransport {
namespace {

// Mask keys must be unpredictable to whoever the payload comes from; they come from OpenSSL's
// generator, a batch per thread at a time.
std::uint32_t NewMaskKey() {
  constexpr std::size_t kBatch = 256;
  thread_local std::array<std::uint32_t, kBatch> keys;
  thread_local std::size_t next = kBatch;
  if (next == kBatch) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(keys.data()), sizeof keys) != 1) std::abort();
    next = 0;
  }
  return keys[next++];
}

}  // namespace

FrameHeader ClientFrameHeader(std::uint8_t opcode, std::uint64_t payloadSize) {
  FrameHeader h;
  auto& b = h.bytes;
  b[0] = static_cast<std::uint8_t>(0x80 | (opcode & 0x0f));
  std::size_t n = 2;
  if (payloadSize < 126) {
    b[1] = static_cast<std::uint8_t>(0x80 | payloadSize);
  } else if (payloadSize <= 0xffff) {
    b[1] = 0x80 | 126;
    b[2] = static_cast<std::uint8_t>(payloadSize >> 8);
    b[3] = static_cast<std::uint8_t>(payloadSize);
    n = 4;
  } else {
    b[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) b[2 + i] = static_cast<std::uint8_t>(payloadSize >> (56 - 8 * i));
    n = 10;
  }
  h.key = NewMaskKey();
  std::memcpy(b.data() + n, &h.key, 4);
  h.size = n + 4;
  return h;
}

void MaskCopy(std::span<const std::uint8_t> in, std::uint8_t* out, std::uint32_t key, std::uint64_t offset) {
  const std::uint8_t* keyBytes = reinterpret_cast<const std::uint8_t*>(&key);
  std::size_t i = 0;
  std::size_t n = in.size();
  // Byte by byte up to a key boundary, then eight bytes at a time, which the compiler widens
  // further; the tail byte by byte again.
  for (; i < n && (offset + i) % 4 != 0; ++i) out[i] = in[i] ^ keyBytes[(offset + i) % 4];
  std::uint64_t word;  // the key twice, in memory order
  std::memcpy(&word, &key, 4);
  std::memcpy(reinterpret_cast<std::uint8_t*>(&word) + 4, &key, 4);
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, in.data() + i, 8);
    v ^= word;
    std::memcpy(out + i, &v, 8);
  }
  for (; i < n; ++i) out[i] = in[i] ^ keyBytes[(offset + i) % 4];
}

void MaskInPlace(std::span<std::uint8_t> data, std::uint32_t key, std::uint64_t offset) {
  MaskCopy(data, data.data(), key, offset);
}

}  // namespace wstransport
