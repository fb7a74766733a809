// Counts the process's allocations by standing in for glibc's malloc, calloc and realloc, which
// still do the work.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "run_counters.hpp"

namespace {
std::atomic<std::uint64_t> calls{0};
}

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);

void* malloc(std::size_t size) noexcept {
  calls.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  calls.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t size) noexcept {
  calls.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
}

std::uint64_t benchsupport::MallocCalls() { return calls.load(std::memory_order_relaxed); }
