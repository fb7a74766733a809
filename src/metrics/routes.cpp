/*
 * Maps a request's method and target to an Answer. The path is checked before the method, so an
 * unknown path gets 404 whatever its method. Only a known path with an allowed method reads the
 * registry.
 */
#include "metrics/routes.hpp"

#include "metrics/exposition.hpp"
#include "metrics/health.hpp"

namespace metrics {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

}  // namespace

Answer Route(std::string_view method, std::string_view target, const Registry& registry) {
  // The query string is dropped; with no '?', find gives npos and substr keeps the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  if (path != "/metrics" && path != "/healthz") return {404, std::string(kPlainText), "not found\n", {}};
  if (method != "GET" && method != "HEAD") {
    return {405, std::string(kPlainText), "method not allowed\n", "GET, HEAD"};
  }
  Snapshot snapshot = registry.Read();
  if (path == "/metrics") return {200, std::string(kExpositionContentType), Exposition(snapshot), {}};
  Health health = CheckHealth(snapshot);
  return {health.ok ? 200u : 503u, std::string(kPlainText), health.text + "\n", {}};
}

}  // namespace metrics
