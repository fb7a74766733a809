/*
 * Takes the first name=value pair of a Set-Cookie header, trims blanks and tabs around both parts,
 * and keeps it only if the name passes IsHttpToken and the value has no control, non-ASCII, quote,
 * semicolon or backslash byte.
 */
#include "net/set_cookie.hpp"

#include "net/http_token.hpp"

namespace net {
namespace {

// Optional white space: blanks and tabs.
std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<HttpCookie> ParseSetCookie(std::string_view header) {
  std::string_view pair = TrimOws(header.substr(0, header.find(';')));
  std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = TrimOws(pair.substr(0, eq));
  std::string_view value = TrimOws(pair.substr(eq + 1));
  if (!IsHttpToken(name)) return std::nullopt;
  // Strips one enclosing pair of quotes: "abc" gives abc, while a lone " stays and the loop below
  // refuses it.
  if (value.size() > 1 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  for (unsigned char c : value) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == ';' || c == '\\') return std::nullopt;
  }
  return HttpCookie{std::string(name), std::string(value)};
}

}  // namespace net
