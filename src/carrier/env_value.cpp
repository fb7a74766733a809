#include "carrier/env_value.hpp"

#include <cstddef>
#include <cstdint>

namespace carrier {
namespace {

// The code point of the well-formed UTF-8 sequence at the start of `text` and its length; a
// length of 0 when it is not one (overlong forms, surrogates and values past U+10FFFF included).
struct Decoded {
  char32_t point = 0;
  std::size_t length = 0;
};

Decoded decodeUtf8(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                      : 0;
  if (length == 0 || text.size() < length) return {};
  char32_t point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    point = (point << 6) | (byte(i) & 0x3F);
  }
  bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
  bool surrogate = point >= 0xD800 && point <= 0xDFFF;
  if (overlong || surrogate || point > 0x10FFFF) return {};
  return {point, length};
}

bool isControl(char32_t point) { return point < 0x20 || (point >= 0x7F && point <= 0x9F); }

}  // namespace

std::string_view EnvValueProblem(std::string_view value) {
  bool control = false;
  while (!value.empty()) {
    Decoded next = decodeUtf8(value);
    if (next.length == 0) return "is not valid UTF-8";
    if (next.point == '\n' || next.point == '\r') return "holds a line break";
    control = control || (isControl(next.point) && next.point != '\t');
    value.remove_prefix(next.length);
  }
  return control ? "holds a control character" : "";
}

}  // namespace carrier
