#pragma once

#include <string>
#include <string_view>

#include "metrics/registry.hpp"

namespace metrics {

// What the listener answers, before it becomes an HTTP response.
struct Answer {
  unsigned status = 200;
  std::string contentType;
  std::string body;
  // For 405: the methods the resource takes.
  std::string allow;
};

// /metrics and /healthz for GET and HEAD (HEAD sends the same headers without the body), 404 for
// any other path and 405 for any other method.
Answer Route(std::string_view method, std::string_view target, const Registry& registry);

}  // namespace metrics
