#include "wstransport/message_buffer.hpp"

#include <cstring>
#include <utility>

#include "net/free_list.hpp"

namespace wstransport {
namespace {

// Below this a message reads into a vector of its own: the first byte of every message is
// read alone, while the connection may sit idle, and must not pin a pooled vector meanwhile.
constexpr std::size_t kPooledFrom = 4096;
// Larger vectors are not kept: a rare big message must not pin its memory.
constexpr std::size_t kPooledUpTo = 2 * 65536;

struct MessageVectors;
using MessageVectorList = net::FreeList<MessageVectors, std::vector<std::uint8_t>, 32>;

}  // namespace

void RecycleMessageData(std::vector<std::uint8_t>&& data) {
  if (data.capacity() >= kPooledFrom && data.capacity() <= kPooledUpTo) MessageVectorList::Give(std::move(data));
}

MessageBuffer::mutable_buffers_type MessageBuffer::prepare(std::size_t n) {
  std::size_t needed = size_ + n;
  if (needed > data_.capacity() && needed >= kPooledFrom) {
    if (auto kept = MessageVectorList::Take()) {
      std::vector<std::uint8_t> pooled = std::move(*kept);
      if (pooled.size() < size_) pooled.resize(size_);
      std::memcpy(pooled.data(), data_.data(), size_);
      data_ = std::move(pooled);
    }
  }
  // Only bytes the vector has never held are zeroed.
  if (data_.size() < needed) data_.resize(needed);
  return {data_.data() + size_, n};
}

void MessageBuffer::consume(std::size_t n) {
  n = std::min(n, size_);
  std::memmove(data_.data(), data_.data() + n, size_ - n);
  size_ -= n;
}

}  // namespace wstransport
