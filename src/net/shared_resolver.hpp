#pragma once

#include <memory>

#include "resolver/resolver.hpp"

namespace net {

// The name resolver, on net::Io(), of what has no resolver of its own to count against (an
// HTTPS request, a dialer made without one).
std::shared_ptr<resolver::Resolver> SharedResolver();

}  // namespace net
