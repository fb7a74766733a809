#pragma once

#include <string>
#include <string_view>

namespace deployproxy {

inline constexpr std::string_view kTokenPath = "/auth/api/v1/oauth/token";

struct RouteMatch {
  enum Kind { Found, NotFound, MethodNotAllowed } kind = NotFound;
  // The route's own path, when found.
  std::string_view path;
  // The methods of the path, when the method is not one of them.
  std::string_view allow;
};

// Which of the five routes a request is for. One trailing slash is ignored; a path without one
// is cleaned first.
RouteMatch matchRoute(std::string_view method, std::string_view path);

// The path with repeated slashes and dot segments resolved, always absolute, without a trailing
// slash unless it is "/".
std::string cleanPath(std::string_view path);

}  // namespace deployproxy
