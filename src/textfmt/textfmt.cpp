/*
 * Implements the printf-like formatter. Format walks the format once and parses each % spec into a
 * Spec. It takes the next Arg, and Render chooses the text by verb and kind, falling back to the
 * default form; Pad then adds spaces up to the width. ErrorfArgs repeats the spec scan only to
 * find which argument a %w refers to. DefaultText and DurationString supply the %v forms used
 * throughout.
 */
#include "textfmt/textfmt.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace textfmt {
namespace {

constexpr int kMaxWidth = 10000;

struct Spec {
  bool left = false;
  bool zero = false;
  bool plus = false;
  int width = -1;
  int precision = -1;
  char verb = 'v';
};

// Builds digits from the least significant upward, and the do loop makes 0 give "0"; for example,
// 255 in base 16 gives "ff".
std::string Digits(std::uint64_t v, int base, bool upper) {
  static const char lower_digits[] = "0123456789abcdef";
  static const char upper_digits[] = "0123456789ABCDEF";
  const char* set = upper ? upper_digits : lower_digits;
  std::string out;
  do {
    out.insert(out.begin(), set[v % base]);
    v /= base;
  } while (v != 0);
  return out;
}

// With no precision and a verb other than f, to_chars gives the shortest form that reads back to
// the same double, so 0.1 prints as "0.1"; otherwise fixed notation is used, with six decimals by
// default.
std::string FloatText(double f, int precision, char verb) {
  bool fixed = precision >= 0 || verb == 'f';
  int decimals = precision < 0 ? 6 : precision;
  // Fixed notation writes every integer digit: up to 309 for the largest doubles.
  std::string buf(fixed ? 312 + static_cast<std::size_t>(decimals) : 32, '\0');
  char* end = buf.data() + buf.size();
  std::to_chars_result r = fixed ? std::to_chars(buf.data(), end, f, std::chars_format::fixed, decimals)
                                 : std::to_chars(buf.data(), end, f);
  buf.resize(static_cast<std::size_t>(r.ptr - buf.data()));
  return buf;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t Utf8Length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte sets the expected length, and each following byte must be a continuation byte
  // 10xxxxxx; a sequence running past the end gives 0.
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else if (size_t n = c >= 0x80 ? Utf8Length(s, i) : 0; n > 0) {
          out.append(s.substr(i, n));
          i += n;
          continue;
        } else {
          // Bytes below 0x10 get a leading zero so every escape has two digits, e.g. 0x1b gives
          // \x1b.
          out += "\\x" + std::string(c < 0x10 ? "0" : "") + Digits(c, 16, false);
        }
    }
    ++i;
  }
  return out + "\"";
}

std::string Hex(std::string_view s, bool upper) {
  std::string out;
  for (unsigned char c : s) {
    std::string d = Digits(c, 16, upper);
    out += (d.size() == 1 ? "0" : "") + d;
  }
  return out;
}

std::string Integer(const Arg& a, const Spec& spec) {
  bool negative = a.kind == Arg::Kind::Int && a.i < 0;
  // The magnitude of a negative value is taken in unsigned arithmetic, so INT64_MIN works: 0 minus
  // its unsigned form is 2^63.
  std::uint64_t magnitude = a.kind == Arg::Kind::Int
                                ? (negative ? 0 - static_cast<std::uint64_t>(a.i) : static_cast<std::uint64_t>(a.i))
                                : a.u;
  int base = spec.verb == 'o' ? 8 : (spec.verb == 'x' || spec.verb == 'X') ? 16 : 10;
  std::string digits = Digits(magnitude, base, spec.verb == 'X');
  std::string sign = negative ? "-" : (spec.plus ? "+" : "");
  // Zeros go between sign and digits, and the sign counts toward the width: -42 with %05d gives
  // "-0042".
  if (spec.zero && !spec.left && spec.width > 0) {
    while (static_cast<int>(sign.size() + digits.size()) < spec.width) digits.insert(digits.begin(), '0');
  }
  return sign + digits;
}

std::string Render(const Arg& a, const Spec& spec) {
  const bool integer = a.kind == Arg::Kind::Int || a.kind == Arg::Kind::Uint;
  switch (spec.verb) {
    case 'd':
    case 'o':
      if (integer) return Integer(a, spec);
      break;
    case 'x':
    case 'X':
      if (integer) return Integer(a, spec);
      if (a.kind == Arg::Kind::Text) return Hex(a.text, spec.verb == 'X');
      break;
    case 'q':
      if (a.kind == Arg::Kind::Text) return Quote(a.text);
      if (a.kind == Arg::Kind::Error && a.err && *a.err) return Quote(a.err->Message());
      break;
    case 'f':
      if (a.kind == Arg::Kind::Float) return FloatText(a.f, spec.precision, 'f');
      break;
    case 's':
      if (a.kind == Arg::Kind::Text && spec.precision >= 0) {
        return std::string(a.text.substr(0, static_cast<size_t>(spec.precision)));
      }
      break;
    default:
      break;
  }
  // Unmatched verb and kind pairs land here. Floats and integers keep their numeric form under any
  // verb, and everything else prints its default text, so %d of a string prints the string.
  if (a.kind == Arg::Kind::Float) return FloatText(a.f, spec.precision, spec.verb);
  if (integer) return Integer(a, spec);
  return DefaultText(a);
}

std::string Pad(std::string text, const Spec& spec) {
  // Width counts bytes, not characters, and text already at the width is returned unchanged.
  if (spec.width <= 0 || static_cast<int>(text.size()) >= spec.width) return text;
  std::string fill(static_cast<size_t>(spec.width) - text.size(), ' ');
  return spec.left ? text + fill : fill + text;
}

}  // namespace

std::string DefaultText(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::Text: return std::string(a.text);
    case Arg::Kind::Int: return std::to_string(a.i);
    case Arg::Kind::Uint: return std::to_string(a.u);
    case Arg::Kind::Bool: return a.b ? "true" : "false";
    case Arg::Kind::Float: return FloatText(a.f, -1, 'v');
    // An error argument that is null or holds no error prints <nil>.
    case Arg::Kind::Error: return a.err && *a.err ? a.err->Message() : "<nil>";
    case Arg::Kind::Other: return a.owned;
  }
  return {};
}

std::string DurationString(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  auto with_fraction = [](std::uint64_t whole, std::uint64_t frac, int digits) {
    std::string text = std::to_string(whole);
    if (frac == 0) return text;
    std::string f = std::to_string(frac);
    f.insert(f.begin(), static_cast<size_t>(digits) - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    return text + "." + f;
  };
  // Each unit below seconds prints one number with its fraction trimmed of zeros: 1500ns gives
  // "1.5µs".
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + with_fraction(u / 1000, u % 1000, 3) + "\u00b5s";
  if (u < 1000000000) return sign + with_fraction(u / 1000000, u % 1000000, 6) + "ms";
  std::uint64_t secs = u / 1000000000;
  // Seconds and larger build from the right: 3700s gives "40s", then "1m40s", then "1h1m40s";
  // minutes and hours appear only once reached, and 1.5e9ns gives "1.5s".
  std::string out = with_fraction(secs % 60, u % 1000000000, 9) + "s";
  if (secs >= 60) {
    out = std::to_string(secs / 60 % 60) + "m" + out;
    if (secs >= 3600) out = std::to_string(secs / 3600) + "h" + out;
  }
  return sign + out;
}

std::string Format(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    Spec spec;
    size_t j = i + 1;
    for (; j < format.size(); ++j) {
      char f = format[j];
      // The space and # flags are accepted but ignored; any other character ends the flags.
      if (f == '-') spec.left = true;
      else if (f == '0') spec.zero = true;
      else if (f == '+') spec.plus = true;
      else if (f != ' ' && f != '#') break;
    }
    // Error messages reach the log as formats, so a width may be any run of digits; it stops
    // growing at a size no line needs.
    auto number = [&](int& into) {
      if (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        into = 0;
        while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
          into = std::min(into * 10 + (format[j++] - '0'), kMaxWidth);
        }
      }
    };
    number(spec.width);
    // A bare dot sets precision 0, so %.s prints an empty string.
    if (j < format.size() && format[j] == '.') {
      ++j;
      spec.precision = 0;
      number(spec.precision);
    }
    // A % at the very end of the format has no verb, so the marker is written and formatting
    // stops.
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[j];
    i = j;
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + spec.verb + "(MISSING)";
      continue;
    }
    out += Pad(Render(args[next++], spec), spec);
  }
  // Unused arguments are appended in their default form, e.g. Format("%d", 1, 2) ends with
  // "%!(EXTRA 2)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k != next) out += ", ";
      out += DefaultText(args[k]);
    }
    out += ")";
  }
  return out;
}

errors::Error ErrorfArgs(std::string_view format, std::span<const Arg> args) {
  errors::Error cause;
  size_t arg = 0;
  // This scan mirrors Format's spec parsing only to count verbs, so the nth verb maps to the nth
  // argument; %% is skipped without using one.
  for (size_t i = 0; i + 1 < format.size() && arg < args.size(); ++i) {
    if (format[i] != '%') continue;
    size_t j = i + 1;
    while (j < format.size() && std::string_view("-+ #0123456789.").find(format[j]) != std::string_view::npos) ++j;
    if (j >= format.size()) break;
    if (format[j] == '%') {
      i = j;
      continue;
    }
    // Only a %w whose argument is an error becomes the cause; the message still comes from Format,
    // where %w renders like %v.
    if (format[j] == 'w' && args[arg].kind == Arg::Kind::Error && args[arg].err) {
      cause = *args[arg].err;
      break;
    }
    ++arg;
    i = j;
  }
  return errors::Error(Format(format, args), cause);
}

}  // namespace textfmt
