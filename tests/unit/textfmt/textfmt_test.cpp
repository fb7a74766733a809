/*
 * Tests textfmt's printf-like formatting. Sprintf takes a format with verbs such as %s, %v, %q and
 * %x and typed arguments, and reports missing or extra arguments inside the output instead of
 * failing. Errorf builds an errors::Error that keeps its %w argument as the wrapped cause.
 */
#include "textfmt/textfmt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using textfmt::Sprintf;

TEST(Sprintf, VerbsFillTheirArguments) {
  // A default-constructed error is printed by %v as "<nil>".
  errors::Error none;
  std::vector<std::string> list{"a", "b"};
  // Each case is formatted when the array is built. The "310" case is the length of -DBL_MAX under
  // %.0f: a minus sign and 309 digits. The precision 4294967297 must not wrap to 1 in 32 bits,
  // which would print "a" instead of "abc".
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s and %d", "text", 42), "text and 42"},
      {Sprintf("%v|%v|%v", -7, true, std::string("s")), "-7|true|s"},
      {Sprintf("%t %t", true, false), "true false"},
      {Sprintf("%v", errors::New("boom")), "boom"},
      {Sprintf("%v", none), "<nil>"},
      {Sprintf("%v", list), "[a b]"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%q", "a\"b\n\x01é"), "\"a\\\"b\\n\\x01é\""},
      {Sprintf("0%o", 0644), "0644"},
      {Sprintf("%.1f MB", 1.25 * 4), "5.0 MB"},
      // Fixed notation as long as the number needs, not cut to a buffer.
      {Sprintf("%f", 0x1p200), "1606938044258990275541962092341162602522202993782792835301376.000000"},
      {std::to_string(Sprintf("%.0f", -std::numeric_limits<double>::max()).size()), "310"},
      {Sprintf("%.40f", 0.5), "0.5" + std::string(39, '0')},
      {Sprintf("100%% of %s", "x"), "100% of x"},
      {Sprintf("%02x%02X", 10, 255), "0aFF"},
      {Sprintf("%5d|%-4s|", 42, "ab"), "   42|ab  |"},
      {Sprintf("%d", std::uint32_t{4294967295u}), "4294967295"},
      {Sprintf("%d %d"), "%!d(MISSING) %!d(MISSING)"},
      {Sprintf("%.4294967297s|%99999999999999999999d", "abc"), "abc|%!d(MISSING)"},  // no wrap-around
      {Sprintf("%s", "a", 1), "a%!(EXTRA 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Durations under %v drop leading zero units (90s gives 1m30s) and keep only the fraction digits
// needed (1500ms gives 1.5s). Microseconds use the sign U+00B5.
TEST(Sprintf, DurationsPrintLikeTheirShortForm) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},           {90s, "1m30s"},     {1500ms, "1.5s"},   {100ms, "100ms"},
      {3600s, "1h0m0s"},    {2s, "2s"},         {1500us, "1.5ms"},  {999ns, "999ns"},
      {-5s, "-5s"},         {3723s + 5ns, "1h2m3.000000005s"},     {2us, "2\u00b5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf("%v", c.d), c.want) << c.want;
}

TEST(Errorf, WrapsTheFirstPercentWArgument) {
  errors::Error cause = errors::Eof();
  errors::Error err = textfmt::Errorf("reading %s: %w", "frame", cause);
  EXPECT_EQ(err.Message(), "reading frame: EOF");
  // Only %w keeps the cause for Is and Unwrap; %v merely formats it. An errors::New("EOF") with
  // the same message does not match, so Is does not compare by text.
  EXPECT_TRUE(err.Is(errors::Eof()));
  EXPECT_FALSE(textfmt::Errorf("reading: %v", cause).Is(errors::Eof()));
  EXPECT_FALSE(err.Is(errors::New("EOF")));
  EXPECT_EQ(err.Unwrap().Message(), "EOF");
}
