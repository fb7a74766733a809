/*
 * Decodes both the input and the allowed set into code points, lower-cases each input code point,
 * and re-encodes as UTF-8 only those found in the allowed set. Malformed bytes become U+FFFD, one
 * byte at a time, so they are dropped unless U+FFFD itself is allowed.
 */
#include "misc/text/strip_invalid_chars.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <vector>

namespace misc {
namespace {

constexpr std::string_view kDefaultAllowed = "abcdefghijklmnopqrztuvwxyz0123456789-";
constexpr char32_t kReplacement = 0xFFFD;

// One code point from the front of `s`; a byte that does not start a valid sequence is U+FFFD.
char32_t NextRune(std::string_view& s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  // The sequence length comes from the lead byte: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx
  // gives 4. A continuation byte, or a byte of 0xF8 and up, gives 0, which is invalid.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  char32_t r = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  // A sequence cut off by the end of `s` is invalid, and the loop stops on `ok`, so no byte past
  // the end is read.
  bool ok = len != 0 && s.size() >= len;
  for (std::size_t i = 1; ok && i < len; ++i) {
    ok = (byte(i) & 0xC0) == 0x80;
    r = r << 6 | (byte(i) & 0x3F);
  }
  constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms, values past U+10FFFF and surrogates are rejected; for example, C0 80 decodes
  // to 0, which is below the 2-byte minimum of 0x80.
  if (ok && (r < minimum[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))) ok = false;
  if (!ok) {
    // Only the bad lead byte is skipped, so decoding resumes at the very next byte.
    s.remove_prefix(1);
    return kReplacement;
  }
  s.remove_prefix(len);
  return r;
}

// Picks the length by the standard thresholds; for example, U+00E9 gives C3 A9.
void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

char32_t ToLower(char32_t r) {
  // ASCII is lowered inline, without touching the locale.
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  // The C.UTF-8 locale carries the full Unicode case table whatever the process locale is.
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  // If the C.UTF-8 locale cannot be created, non-ASCII code points are left as they are.
  if (!unicode) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), unicode));
}

std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> runes;
  while (!s.empty()) runes.push_back(NextRune(s));
  return runes;
}

}  // namespace

std::string StripInvalidChars(std::string_view text, std::string_view allowed) {
  // Entries of `allowed` are compared as given, not lowered, so an upper-case entry matches only a
  // code point that lowering leaves upper-case. The set is searched linearly for each input code
  // point.
  std::vector<char32_t> keep = Runes(allowed.empty() ? kDefaultAllowed : allowed);
  std::string out;
  while (!text.empty()) {
    char32_t r = ToLower(NextRune(text));
    if (std::find(keep.begin(), keep.end(), r) != keep.end()) AppendUtf8(out, r);
  }
  return out;
}

}  // namespace misc
