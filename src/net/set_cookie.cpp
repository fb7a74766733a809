#include "net/set_cookie.hpp"

#include <cctype>

namespace net {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsToken(std::string_view s) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && extra.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::optional<HttpCookie> ParseSetCookie(std::string_view header) {
  std::string_view pair = Trim(header.substr(0, header.find(';')));
  std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = Trim(pair.substr(0, eq));
  std::string_view value = Trim(pair.substr(eq + 1));
  if (!IsToken(name)) return std::nullopt;
  if (value.size() > 1 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  for (unsigned char c : value) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == ';' || c == '\\') return std::nullopt;
  }
  return HttpCookie{std::string(name), std::string(value)};
}

}  // namespace net
