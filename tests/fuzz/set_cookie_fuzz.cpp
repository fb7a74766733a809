// Reads arbitrary text as a Set-Cookie header value. A cookie that reads has a token for a name
// and a value that can be sent back as it is, and reads the same when written quoted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_token.hpp"
#include "net/set_cookie.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view header(reinterpret_cast<const char*>(data), size);
  auto cookie = net::ParseSetCookie(header);
  if (!cookie) return 0;
  if (!net::IsHttpToken(cookie->Name)) __builtin_trap();
  for (unsigned char c : cookie->Value) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == ';' || c == '\\') __builtin_trap();
  }
  auto again = net::ParseSetCookie(cookie->Name + "=\"" + cookie->Value + "\"; Path=/");
  if (!again || again->Name != cookie->Name || again->Value != cookie->Value) __builtin_trap();
  return 0;
}
