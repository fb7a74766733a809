#pragma once

#include <cstdint>
#include <span>

#include "errors/error.hpp"
#include "upgrade/owned_fd.hpp"

namespace upgrade {

// Bytes in a memory file sealed against writing, shrinking and growing, mapped read-only: once
// made, neither this process nor anyone who opens the file through /proc can change them, so
// every reader of the descriptor sees the same bytes as the mapping.
class SealedBytes {
 public:
  SealedBytes() = default;
  ~SealedBytes();
  SealedBytes(SealedBytes&& other) noexcept;
  SealedBytes& operator=(SealedBytes&& other) noexcept;
  SealedBytes(const SealedBytes&) = delete;
  SealedBytes& operator=(const SealedBytes&) = delete;

  // `size` bytes read from `source`, or zeros when `source` is negative; fewer is an error.
  static errors::Result<SealedBytes> Read(int source, std::uint64_t size);

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  int fd() const { return fd_.get(); }

 private:
  void unmap();

  OwnedFd fd_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace upgrade
