#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "misc/cache/lru_cache.hpp"

namespace extender {

struct UdpTargetSocket;

// The UDP target sockets of all UDP relays of a client, by local address text. The cache owns
// them: a socket is closed when, and only when, it leaves the cache.
using UdpSocketCache = misc::LruCache<std::string, std::shared_ptr<UdpTargetSocket>>;

inline constexpr std::size_t kUdpSocketCacheCapacity = 65536;

std::unique_ptr<UdpSocketCache> NewUdpSocketCache(std::size_t capacity = kUdpSocketCacheCapacity);

}  // namespace extender
