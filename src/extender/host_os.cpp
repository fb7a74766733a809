/*
 * Builds host OS and platform display strings. TitleCase walks UTF-8 text one code point at a
 * time, changes the case of letters and digits with the wide-character C functions under a UTF-8
 * locale, and re-encodes the result.
 */
#include "extender/host_os.hpp"

#include <locale.h>
#include <wctype.h>

namespace extender {
namespace {

// Unicode case mapping needs a UTF-8 locale; the process's own may be "C".
locale_t utf8Locale() {
  static const locale_t l = [] {
    locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    // Falls back to the "C" locale when "C.UTF-8" cannot be made.
    return made ? made : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return l;
}

// One code point from the front of `text`; an invalid byte is taken as itself with width 1.
char32_t decode(std::string_view text, size_t& width) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  // The lead byte gives the length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a continuation
  // byte or 0xF8 and above gives 0 and is invalid.
  size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  // A sequence cut short by the end of the text is invalid too.
  if (n <= 1 || n > text.size()) {
    width = 1;
    return n == 1 ? lead : 0xFFFD;
  }
  // 0x7F >> n keeps the lead's payload bits: 0x1F for n = 2, 0x0F for n = 3, 0x07 for n = 4.
  char32_t cp = lead & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      width = 1;
      return 0xFFFD;
    }
    // For 0xC3 0xA9: (0x03 << 6) | 0x29 = 0xE9.
    cp = cp << 6 | (byte(i) & 0x3F);
  }
  width = n;
  return cp;
}

// Writes one to four bytes, chosen by the code point's range.
void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string TitleCase(std::string_view text) {
  std::string out;
  bool inWord = false;
  while (!text.empty()) {
    size_t width = 1;
    char32_t cp = decode(text, width);
    // An invalid byte decodes to 0xFFFD with width 1, while a real U+FFFD has width 3 and an ASCII
    // byte is never invalid; the invalid byte is copied unchanged and ends the word.
    bool invalid = cp == 0xFFFD && width == 1 && static_cast<unsigned char>(text[0]) >= 0x80;
    if (invalid) {
      out += text[0];
      inWord = false;
    } else {
      auto wc = static_cast<wint_t>(cp);
      bool wordChar = iswalnum_l(wc, utf8Locale());
      // Non-word characters pass unmapped; the first word character after a non-word one is
      // upper-cased and the rest are lower-cased, so "ubuntu LINUX" gives "Ubuntu Linux".
      wint_t mapped = !wordChar ? wc : inWord ? towlower_l(wc, utf8Locale()) : towupper_l(wc, utf8Locale());
      encode(static_cast<char32_t>(mapped), out);
      inWord = wordChar;
    }
    text.remove_prefix(width);
  }
  return out;
}

std::string HostOS(const statusmodel::Host& host) {
  // darwin gets a fixed name and skips title-casing.
  if (host.OS == "darwin") return "MacOS " + host.PlatformVersion;
  return TitleCase(host.Platform + " " + host.OS) + " " + host.PlatformVersion;
}

std::string HostPlatform(const statusmodel::Host& host) {
  if (host.OS == "darwin") return "darwin";
  // Family plus the version up to its first dot: "debian" and "22.04" give "debian22"; a version
  // with no dot is taken whole, since find returns npos.
  return host.PlatformFamily + host.PlatformVersion.substr(0, host.PlatformVersion.find('.'));
}

}  // namespace extender
