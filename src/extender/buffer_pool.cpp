#include "extender/buffer_pool.hpp"

#include "net/free_list.hpp"

namespace extender {
namespace {

// Free buffers beyond this many go back to the allocator, so a burst does not pin memory.
struct ReadBuffers;
using ReadBufferList = net::FreeList<ReadBuffers, std::unique_ptr<std::uint8_t[]>, 32>;

}  // namespace

PooledBuffer::PooledBuffer() {
  if (auto kept = ReadBufferList::Take()) {
    data_ = std::move(*kept);
  } else {
    data_ = std::make_unique_for_overwrite<std::uint8_t[]>(kHeadroom + kSize);
  }
}

PooledBuffer::~PooledBuffer() { ReadBufferList::Give(std::move(data_)); }

}  // namespace extender
