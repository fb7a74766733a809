/*
 * Maps a request's method and path onto five fixed routes. matchRoute first brings the path to a
 * key: one trailing slash is dropped, and otherwise a path that IsCleanPath rejects goes through
 * cleanPath. The key is compared with each route's path. A known path with another method gives
 * MethodNotAllowed and names the route's method.
 */
#include "deployproxy/routes.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace deployproxy {
namespace {

struct RouteEntry {
  std::string_view method;
  std::string_view path;
};

// kTokenPath is shared with the forwarding, which keeps bodies sent to it out of the debug log.
constexpr std::array<RouteEntry, 5> kRoutes{{
    {"POST", kTokenPath},
    {"GET", "/authorizer/api/v1/cas"},
    {"GET", "/authorizer/api/v1/deploy/principals_command.sh"},
    {"POST", "/role-store/api/v1/roles/resolve"},
    {"POST", "/host-store/api/v1/hosts/deploy"},
}};

// Whether cleanPath would give the path back unchanged, as it does for nearly every request.
bool IsCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  // Running up to size() makes a trailing slash yield an empty last segment, so "/a/" is rejected
  // like "/a//b".
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // For example, "/a/./b/../c" keeps a and c and gives "/a/c"; a ".." with nothing before it is
  // dropped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (auto segment : segments) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

RouteMatch matchRoute(std::string_view method, std::string_view path) {
  std::string cleaned;
  std::string_view key = path;
  // A path with a trailing slash only loses that slash and is not cleaned.
  if (path.size() > 1 && path.back() == '/') {
    key = path.substr(0, path.size() - 1);
  } else if (!IsCleanPath(path)) {
    cleaned = cleanPath(path);
    key = cleaned;
  }
  RouteMatch match;
  for (const auto& route : kRoutes) {
    if (route.path != key) continue;
    if (route.method == method) return {RouteMatch::Found, route.path, {}};
    // The scan goes on, but the route paths differ, so at most one entry can set allow.
    match = {RouteMatch::MethodNotAllowed, {}, route.method};
  }
  return match;
}

}  // namespace deployproxy
