#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "deployproxy/request_dump.hpp"
#include "deployproxy/routes.hpp"

// A request path from a host cleans to an absolute path without empty or dot segments, and
// cleaning it again changes nothing; header names and values of any bytes make one dump line
// each.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string clean = deployproxy::cleanPath(text);
  if (clean.empty() || clean[0] != '/' || clean.find("//") != std::string::npos) __builtin_trap();
  if (clean.size() > 1 && clean.back() == '/') __builtin_trap();
  if (clean.find("/./") != std::string::npos || clean.find("/../") != std::string::npos) __builtin_trap();
  if (clean.ends_with("/.") || clean.ends_with("/..")) __builtin_trap();
  if (deployproxy::cleanPath(clean) != clean) __builtin_trap();
  auto match = deployproxy::matchRoute("POST", text);
  if (match.kind == deployproxy::RouteMatch::Found && !match.path.starts_with("/")) __builtin_trap();

  if (deployproxy::canonicalHeaderKey(text).size() != text.size()) __builtin_trap();
  std::string dump = deployproxy::formatRequest("GET", text, "HTTP/1.1", text, {{"X-Fuzz", std::string(text)}});
  std::size_t lines = 1;
  for (char c : dump) lines += c == '\n';
  if (lines != 3) __builtin_trap();
  return 0;
}
