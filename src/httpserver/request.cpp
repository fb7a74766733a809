/*
 * Gives a request its path without the query, provides the single body-too-large error, and tells
 * apart the header fields the server frames itself from those it writes as given.
 */
#include "httpserver/request.hpp"

#include <array>
#include <strings.h>

namespace httpserver {

std::string_view Request::Path() const {
  std::string_view target = Target;
  // If there is no '?', find gives npos and the whole target is kept. For example, "/a?b=1" gives
  // "/a".
  return target.substr(0, target.find('?'));
}

const errors::Error& ErrBodyTooLarge() {
  static const errors::Error err = errors::New("request body too large");
  return err;
}

bool IsEndToEndField(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kConnectionFields{
      "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade",
      "TE",         "Trailer",    "Content-Length",   "Host"};
  for (auto field : kConnectionFields) {
    // The sizes are compared first, so "TEX" does not match "TE" on a prefix. The comparison
    // ignores case, so "content-length" is not end-to-end.
    if (name.size() == field.size() && strncasecmp(name.data(), field.data(), name.size()) == 0) return false;
  }
  return true;
}

}  // namespace httpserver
