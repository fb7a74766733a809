#pragma once

#include <cctype>
#include <string_view>

namespace net {

// An HTTP token: the form of header field names and cookie names.
inline bool IsHttpToken(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && kExtra.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace net
