#pragma once

#include <string>

namespace net {

// A cookie the server set: name and value, its attributes dropped.
struct HttpCookie {
  std::string Name;
  std::string Value;
};

}  // namespace net
