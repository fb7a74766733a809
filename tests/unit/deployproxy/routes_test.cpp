/*
 * Checks the deploy proxy's router, which knows five fixed paths and allows one method for each.
 * matchRoute reports Found with the matched route, MethodNotAllowed with the one method to put in
 * Allow, or NotFound; cleanPath gives the normalized path used for matching. Method and path
 * comparisons are case-sensitive, HEAD is not accepted for a GET route, and a query string is not
 * removed before matching.
 */
#include <gtest/gtest.h>

#include "deployproxy/routes.hpp"

namespace {

using deployproxy::RouteMatch;

// A path ending in exactly one slash loses that slash and is matched as it is; any other path is
// cleaned first. So "/x/../authorizer/api/v1/cas/" stays uncleaned and misses, while cas + "/x/.."
// cleans to cas and matches, and ".." at the root stays at the root.
TEST(RoutesTest, MatchesTheFiveRoutesAfterOneTrailingSlashOrCleaning) {
  struct Case {
    std::string method, path;
    RouteMatch::Kind kind;
    std::string route, allow;
  };
  const std::string cas = "/authorizer/api/v1/cas";
  const std::string deploy = "/host-store/api/v1/hosts/deploy";
  const std::vector<Case> cases = {
      {"POST", "/auth/api/v1/oauth/token", RouteMatch::Found, "/auth/api/v1/oauth/token", ""},
      {"GET", cas, RouteMatch::Found, cas, ""},
      {"GET", "/authorizer/api/v1/deploy/principals_command.sh", RouteMatch::Found,
       "/authorizer/api/v1/deploy/principals_command.sh", ""},
      {"POST", "/role-store/api/v1/roles/resolve", RouteMatch::Found, "/role-store/api/v1/roles/resolve", ""},
      {"POST", deploy, RouteMatch::Found, deploy, ""},
      // One trailing slash is ignored, a second one is not.
      {"POST", deploy + "/", RouteMatch::Found, deploy, ""},
      {"POST", deploy + "//", RouteMatch::NotFound, "", ""},
      // Without a trailing slash the path is cleaned; with one it is not.
      {"GET", "//authorizer///api/v1/cas", RouteMatch::Found, cas, ""},
      {"GET", "/authorizer/api/v1/./cas", RouteMatch::Found, cas, ""},
      {"GET", "/x/../authorizer/api/v1/cas", RouteMatch::Found, cas, ""},
      {"GET", "/../../authorizer/api/v1/cas", RouteMatch::Found, cas, ""},
      {"GET", cas + "/x/..", RouteMatch::Found, cas, ""},
      {"GET", "/x/../authorizer/api/v1/cas/", RouteMatch::NotFound, "", ""},
      {"GET", cas + "/../../../../etc/passwd", RouteMatch::NotFound, "", ""},
      // Escaped dots are text, not segments.
      {"GET", "/authorizer/api/v1/x/%2e%2e/cas", RouteMatch::NotFound, "", ""},
      {"POST", cas, RouteMatch::MethodNotAllowed, "", "GET"},
      {"HEAD", cas, RouteMatch::MethodNotAllowed, "", "GET"},
      {"get", cas, RouteMatch::MethodNotAllowed, "", "GET"},
      {"GET", deploy, RouteMatch::MethodNotAllowed, "", "POST"},
      {"GET", "/", RouteMatch::NotFound, "", ""},
      {"GET", "", RouteMatch::NotFound, "", ""},
      {"GET", "/AUTHORIZER/api/v1/cas", RouteMatch::NotFound, "", ""},
      {"GET", "/authorizer/api/v1/cas?x=1", RouteMatch::NotFound, "", ""},
  };
  for (const auto& c : cases) {
    auto match = deployproxy::matchRoute(c.method, c.path);
    EXPECT_EQ(match.kind, c.kind) << c.method << " " << c.path;
    EXPECT_EQ(match.path, c.route) << c.method << " " << c.path;
    EXPECT_EQ(match.allow, c.allow) << c.method << " " << c.path;
  }
}

// The result always starts with a slash and has no trailing slash except for the root itself. "."
// segments vanish, ".." removes the previous segment, and segments that merely begin with dots are
// kept as names.
TEST(RoutesTest, CleanPathResolvesSlashesAndDotSegments) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},          {"/", "/"},        {"a/b", "/a/b"},   {"/a/./b/../c", "/a/c"}, {"/../a", "/a"},
      {"//a//b", "/a/b"}, {"/a/b/", "/a/b"}, {"/a/..", "/"},    {"/...", "/..."},        {"/a/.b/..c", "/a/.b/..c"},
  };
  for (const auto& [path, clean] : cases) EXPECT_EQ(deployproxy::cleanPath(path), clean) << path;
}

}  // namespace
