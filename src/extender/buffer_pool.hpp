#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace extender {

// Read buffers of 65536 bytes shared by all relays: a relay holds one only between the moment
// its target has data and the moment those bytes have been written on, so an idle relay
// holds none.
class PooledBuffer {
 public:
  static constexpr std::size_t kSize = 65536;

  PooledBuffer();
  ~PooledBuffer();
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  std::span<std::uint8_t> Span() { return {data_.get(), kSize}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
};

}  // namespace extender
