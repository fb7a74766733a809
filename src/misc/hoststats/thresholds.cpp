/*
 * Parses low-disk threshold settings and formats byte counts for display. ParseThreshold rejects
 * lower-case unit suffixes, then ReadThreshold strips a GB or TB suffix and ReadInteger checks the
 * digits strictly; any failure is logged and the default of 5 is returned instead.
 */
#include "misc/hoststats/thresholds.hpp"

#include <charconv>
#include <limits>

#include "logging/logging.hpp"
#include "misc/text/text.hpp"
#include "textfmt/textfmt.hpp"

namespace misc {
namespace {

constexpr std::int64_t kDefaultThreshold = 5;

// A decimal integer with an optional sign, the whole text and nothing else.
errors::Result<std::int64_t> ReadInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Rejects empty text, a lone sign, inner spaces and any non-digit, so from_chars is never left
  // to accept a partial number.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return {0, textfmt::Errorf("parsing %q: invalid syntax", text)};
  }
  // from_chars takes a leading minus but not a plus.
  std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  // With the syntax already checked, a failure here means the value does not fit in 64 bits.
  if (ec != std::errc{} || end != number.data() + number.size()) {
    return {0, textfmt::Errorf("parsing %q: value out of range", text)};
  }
  return {n, {}};
}

errors::Result<std::int64_t> ReadThreshold(std::string_view text) {
  if (text.size() >= 2) {
    std::string_view suffix = text.substr(text.size() - 2);
    // The number is everything before the first "GB", trimmed, so "10 GB" gives 10.
    if (suffix == "GB") return ReadInteger(TrimSpace(text.substr(0, text.find("GB"))));
    if (suffix == "TB") {
      auto [n, err] = ReadInteger(TrimSpace(text.substr(0, text.find("TB"))));
      if (err) return {0, err};
      // Bounding n before multiplying keeps n * 1024 inside int64; e.g. "2TB" gives 2048.
      constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1024;
      if (n > limit || n < -limit) return {0, textfmt::Errorf("parsing %q: value out of range", text)};
      return {n * 1024, {}};
    }
  }
  return ReadInteger(TrimSpace(text));
}

}  // namespace

std::int64_t ParseThreshold(std::string_view text) {
  if (text.size() >= 2) {
    std::string_view suffix = text.substr(text.size() - 2);
    // Only the exact upper-case suffixes are units, so "10gb" is logged and gives 5 instead of
    // reaching ReadInteger.
    if (suffix == "gb") {
      logging::Errorf("Invalid syntax \"%s\". Did you mean GB?", text);
      return kDefaultThreshold;
    }
    if (suffix == "tb") {
      logging::Errorf("Invalid syntax \"%s\". Did you mean TB?", text);
      return kDefaultThreshold;
    }
  }
  auto [threshold, err] = ReadThreshold(text);
  if (err) {
    logging::Errorf("Failed to parse threshold: %s", err);
    threshold = kDefaultThreshold;
  }
  logging::ZETTrace(3, "Parsed threshold %d GB", threshold);
  return threshold;
}

std::string FormatBytesAsString(std::uint64_t bytes) {
  // 1 << 30 still fits in int, so the constant is exact.
  constexpr std::uint64_t GiB = 1 << 30;
  // The boundary is inclusive: exactly 1 GiB prints "1024.0 MB", while 1.5 GiB prints "1.5 GB".
  if (bytes <= GiB) return textfmt::Sprintf("%.1f MB", static_cast<double>(bytes) / (1 << 20));
  return textfmt::Sprintf("%.1f GB", static_cast<double>(bytes) / GiB);
}

}  // namespace misc
