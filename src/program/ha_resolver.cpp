#include "program/ha_resolver.hpp"

namespace program {

errors::Result<HAResolverSetup> createHAResolver(const std::string&, const std::string&) {
  return {{}, errors::New("HA mode is not supported by this build")};
}

}  // namespace program
