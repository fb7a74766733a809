#pragma once

#include <optional>
#include <string_view>

#include "net/http_cookie.hpp"

namespace net {

// Name and value of one Set-Cookie header value; attributes are dropped. None when the name is
// not a token or the value holds characters a cookie may not carry.
std::optional<HttpCookie> ParseSetCookie(std::string_view header);

}  // namespace net
