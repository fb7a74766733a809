#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "wstransport/client_frame.hpp"

namespace extender {

// Read buffers of 65536 bytes shared by all relays: a relay holds one only between the moment
// its target has data and the moment those bytes have been written on, so an idle relay
// holds none. Room for a frame header lies in front, so the data is sent where it was read.
class PooledBuffer {
 public:
  static constexpr std::size_t kSize = 65536;
  static constexpr std::size_t kHeadroom = wstransport::kMaxFrameHeader;

  PooledBuffer();
  ~PooledBuffer();
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  std::span<std::uint8_t> Span() { return {data_.get() + kHeadroom, kSize}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
};

}  // namespace extender
