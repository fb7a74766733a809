#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace haresolver {

// The body of a 200 answer of a service's status endpoint.
struct Data {
  std::string Version;
  std::string Status;
  std::string StatusMessage;
  std::vector<std::map<std::string, std::string>> StatusDetails;
  std::string AppID;
};

// Reads the reply as sent by any instance or whatever stands in front of it: a field that is
// absent or null stays empty, one of another type is an error. An instance that does not name
// itself has the empty name.
errors::Result<Data> decodeStatusReply(std::string_view body);

}  // namespace haresolver
