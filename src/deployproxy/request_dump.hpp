#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/http_target.hpp"

namespace deployproxy {

// "content-type" and "CONTENT-TYPE" become "Content-Type": the first letter and every letter
// after "-" in upper case, the rest in lower case. Names with other than letters, digits and
// the token marks stay as they are.
std::string canonicalHeaderKey(std::string_view name);

// The request line, "Host: ..." and one "name: value" line per header in lower case, without
// the authorization headers: text for the debug log.
std::string formatRequest(std::string_view method, std::string_view url, std::string_view proto, std::string_view host,
                          const std::vector<net::HttpHeader>& headers);

}  // namespace deployproxy
