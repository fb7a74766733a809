#include "textfmt/clip.hpp"

namespace textfmt {

std::string Clip(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t cut = max;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string clipped(text.substr(0, cut));
  clipped += "...";
  return clipped;
}

}  // namespace textfmt
