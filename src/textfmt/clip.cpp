#include "textfmt/clip.hpp"

#include <algorithm>

namespace textfmt {
namespace {

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // C1 controls (U+0080 to U+009F, UTF-8 C2 80 to C2 9F) include NEL, a line end for some readers.
    bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
              static_cast<unsigned char>(text[i + 1]) >= 0x80;
    if (c1) {
      c = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
    } else {
      out += static_cast<char>(c);
      continue;
    }
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
}

}  // namespace

std::string Clip(std::string_view text, std::size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max) + 3);
  if (text.size() <= max) {
    AppendEscaped(out, text);
    return out;
  }
  std::size_t cut = max;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  AppendEscaped(out, text.substr(0, cut));
  out += "...";
  return out;
}

}  // namespace textfmt
