#include "extender/buffer_pool.hpp"

#include <mutex>
#include <vector>

namespace extender {
namespace {

// Free buffers beyond this many go back to the allocator, so a burst does not pin memory.
constexpr std::size_t kMaxIdle = 32;

struct Pool {
  std::mutex m;
  std::vector<std::unique_ptr<std::uint8_t[]>> free;
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // outlives relays that end during exit
  return *pool;
}

}  // namespace

PooledBuffer::PooledBuffer() {
  Pool& pool = ThePool();
  {
    std::lock_guard lock(pool.m);
    if (!pool.free.empty()) {
      data_ = std::move(pool.free.back());
      pool.free.pop_back();
      return;
    }
  }
  data_ = std::make_unique_for_overwrite<std::uint8_t[]>(kSize);
}

PooledBuffer::~PooledBuffer() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.m);
  if (pool.free.size() < kMaxIdle) pool.free.push_back(std::move(data_));
}

}  // namespace extender
