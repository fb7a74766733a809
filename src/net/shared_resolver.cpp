/*
 * Builds one resolver on Io()'s executor at the first call and returns that same one to every
 * caller.
 */
#include "net/shared_resolver.hpp"

#include "net/runtime.hpp"

namespace net {

std::shared_ptr<resolver::Resolver> SharedResolver() {
  static const std::shared_ptr<resolver::Resolver> shared = resolver::Resolver::New(Io().get_executor());
  return shared;
}

}  // namespace net
