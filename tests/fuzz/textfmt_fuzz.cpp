// Formats outside text the ways log lines do. The first byte is the most that Clip keeps; the
// rest is the text, which also serves as a format without arguments (error messages are logged
// that way) and gives the number arguments their bits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace {

bool Control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// No control character, no C1 control either (UTF-8 C2 80 to C2 9F), and at most four bytes
// for each byte kept plus the three dots.
void Clipped(std::string_view text, std::size_t max) {
  std::string out = textfmt::Clip(text, max);
  if (out.size() > 4 * max + 3) __builtin_trap();
  if (text.size() > max && !out.ends_with("...")) __builtin_trap();
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (Control(c)) __builtin_trap();
    if (c == 0xC2 && i + 1 < out.size() && (static_cast<unsigned char>(out[i + 1]) & 0xE0) == 0x80) __builtin_trap();
  }
}

bool Hex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

// %f prints [-]digits.dddddd, or a word for the values without digits.
bool FixedPoint(std::string_view s) {
  if (s == "inf" || s == "-inf" || s == "nan" || s == "-nan") return true;
  if (s.starts_with('-')) s.remove_prefix(1);
  std::size_t dot = s.find('.');
  return dot != std::string_view::npos && dot > 0 && s.size() - dot - 1 == 6 &&
         s.find_first_not_of("0123456789.") == std::string_view::npos;
}

void Formatted(std::string_view text, std::uint64_t bits) {
  (void)textfmt::Format(text, {});

  if (textfmt::Sprintf("%s", text) != text) __builtin_trap();
  if (textfmt::Sprintf("%.5s", text) != text.substr(0, 5)) __builtin_trap();
  std::string hex = textfmt::Sprintf("%x", text);
  if (hex.size() != 2 * text.size() || !Hex(hex)) __builtin_trap();
  std::string quoted = textfmt::Sprintf("%q", text);
  if (quoted.size() < 2 || !quoted.starts_with('"') || !quoted.ends_with('"')) __builtin_trap();
  for (unsigned char c : quoted) {
    if (Control(c)) __builtin_trap();
  }

  errors::Error cause = errors::New(std::string(text));
  errors::Error wrapped = textfmt::Errorf("reading %q: %w", text, cause);
  if (!wrapped.Is(cause) || wrapped.Message() != "reading " + quoted + ": " + std::string(text)) __builtin_trap();

  double f;
  std::memcpy(&f, &bits, sizeof f);
  if (!FixedPoint(textfmt::Sprintf("%f", f))) __builtin_trap();
  (void)textfmt::Sprintf("%v %d %x %08X %-6o|%+d %t %v", f, static_cast<std::int64_t>(bits), bits,
                         static_cast<std::uint32_t>(bits), static_cast<std::uint16_t>(bits),
                         static_cast<std::int32_t>(bits), (bits & 1) != 0, cause);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  Clipped(text, data[0]);
  std::uint64_t bits = 0;
  std::memcpy(&bits, text.data(), std::min(text.size(), sizeof bits));
  Formatted(text, bits);
  return 0;
}
