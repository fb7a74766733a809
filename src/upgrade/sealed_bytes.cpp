/*
 * Copies a descriptor's bytes into a sealed memory file and keeps a read-only mapping of it. Read
 * creates the memfd, sizes it, fills it through a temporary writable mapping, seals it and maps it
 * again read-only. The move operations hand over the descriptor and the mapping together, so only
 * one object unmaps them.
 */
#include "upgrade/sealed_bytes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "textfmt/textfmt.hpp"

namespace upgrade {

namespace {

// Unmaps on scope exit, so the writable mapping is gone on every path out of the fill block,
// errors included.
struct Mapping {
  void* at = MAP_FAILED;
  std::size_t size = 0;
  ~Mapping() {
    if (at != MAP_FAILED) ::munmap(at, size);
  }
};

errors::Error fill(int source, std::uint8_t* into, std::uint64_t size) {
  std::uint64_t filled = 0;
  while (filled < size) {
    ssize_t n = ::read(source, into + filled, size - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return textfmt::Errorf("read: %s", std::strerror(errno));
    // End of input before `size` bytes stops the loop; the check below reports it as a short read.
    if (n == 0) break;
    filled += static_cast<std::uint64_t>(n);
  }
  if (filled < size) return textfmt::Errorf("short read: %d of %d bytes", filled, size);
  return {};
}

}  // namespace

SealedBytes::~SealedBytes() { unmap(); }

void SealedBytes::unmap() {
  // Empty contents are never mapped, so a size_ of 0 means there is nothing to unmap.
  if (size_ > 0) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

SealedBytes::SealedBytes(SealedBytes&& other) noexcept
    : fd_(std::move(other.fd_)), data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SealedBytes& SealedBytes::operator=(SealedBytes&& other) noexcept {
  if (this != &other) {
    unmap();
    fd_ = std::move(other.fd_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

errors::Result<SealedBytes> SealedBytes::Read(int source, std::uint64_t size) {
  SealedBytes sealed;
  sealed.fd_.reset(::memfd_create("upgrade-package", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (sealed.fd_.get() < 0) return textfmt::Errorf("memfd_create: %s", std::strerror(errno));
  // ftruncate fills the new file with zeros, which is the content left when the source is
  // negative.
  if (::ftruncate(sealed.fd_.get(), static_cast<off_t>(size)) != 0) {
    return textfmt::Errorf("could not hold %d bytes in memory: %s", size, std::strerror(errno));
  }
  if (size > 0 && source >= 0) {
    // Read straight into the memory file; the writable mapping must be gone before the seal.
    Mapping writable{::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, sealed.fd_.get(), 0), size};
    if (writable.at == MAP_FAILED) return textfmt::Errorf("mmap: %s", std::strerror(errno));
    if (auto err = fill(source, static_cast<std::uint8_t*>(writable.at), size)) return err;
  }
  // Adding F_SEAL_WRITE fails while a writable shared mapping exists; F_SEAL_SEAL keeps any holder
  // of the descriptor from changing the seals later.
  if (::fcntl(sealed.fd_.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return textfmt::Errorf("sealing: %s", std::strerror(errno));
  }
  // mmap rejects a length of 0, so empty contents keep only the sealed descriptor and an empty
  // span.
  if (size == 0) return sealed;
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, sealed.fd_.get(), 0);
  if (at == MAP_FAILED) return textfmt::Errorf("mmap: %s", std::strerror(errno));
  sealed.data_ = static_cast<const std::uint8_t*>(at);
  sealed.size_ = size;
  return sealed;
}

}  // namespace upgrade
