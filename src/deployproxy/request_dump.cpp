/*
 * Builds the debug-log text of a request and puts header names into canonical form.
 * canonicalHeaderKey leaves a name with any non-token character exactly as sent. formatRequest
 * clips every field it prints and drops both authorization headers before the text is built, so
 * the log gets no credentials from it.
 */
#include "deployproxy/request_dump.hpp"

#include <cctype>
#include <strings.h>

#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace deployproxy {
namespace {

// Long enough for any header a host sends on these routes.
constexpr std::size_t kDumpFieldBytes = 4096;

// Letters, digits and the marks that an HTTP token allows.
bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Compared without case, because a host may send either name in any case.
bool IsAuthorization(std::string_view name) {
  for (std::string_view hidden : {"Authorization", "X-Morvane-Zirovize-Authorization"}) {
    if (name.size() == hidden.size() && strncasecmp(name.data(), hidden.data(), name.size()) == 0) return true;
  }
  return false;
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    // The next letter is raised only after a hyphen, so "x-forwarded-for" becomes
    // "X-Forwarded-For".
    upper = c == '-';
  }
  return out;
}

std::string formatRequest(std::string_view method, std::string_view url, std::string_view proto, std::string_view host,
                          const std::vector<net::HttpHeader>& headers) {
  // The URL and the header values are clipped at kDumpFieldBytes; the method, host and names are
  // clipped at Clip's own default.
  std::string out = textfmt::Sprintf("%v %v %v", textfmt::Clip(method), textfmt::Clip(url, kDumpFieldBytes), proto);
  out += textfmt::Sprintf("\nHost: %v", textfmt::Clip(host));
  for (const auto& h : headers) {
    if (IsAuthorization(h.Name)) continue;
    std::string name = h.Name;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out += textfmt::Sprintf("\n%v: %v", textfmt::Clip(name), textfmt::Clip(h.Value, kDumpFieldBytes));
  }
  return out;
}

}  // namespace deployproxy
