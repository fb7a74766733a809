// What a value of a container's environment file may hold.
#include <gtest/gtest.h>

#include "carrier/env_value.hpp"

namespace {

TEST(EnvValueTest, OneLineOfValidUtf8WithoutControlCharactersButTab) {
  struct Case {
    std::string value;
    std::string problem;
  };
  const Case cases[] = {
      {"", ""},
      {"https://wiki.example/start?a=1&b=\"2\"", ""},
      {"tab\tinside", ""},
      {"Zürich, 東京, 😀", ""},
      {"\x7e", ""},
      {"\xef\xbf\xbf", ""},          // U+FFFF, a noncharacter but valid UTF-8
      {"\xf4\x8f\xbf\xbf", ""},      // U+10FFFF, the last code point
      {"a\nb", "holds a line break"},
      {"a\rb", "holds a line break"},
      {"\x1b[31m", "holds a control character"},
      {std::string("a\0b", 3), "holds a control character"},
      {"a\x7f", "holds a control character"},
      {"a\xc2\x85", "holds a control character"},  // U+0085, NEL, a line end for some readers
      {"a\xc2\x9f", "holds a control character"},
      {"a\x01 then \n", "holds a line break"},
      {"a\xc2\xa0", ""},  // U+00A0, the first after the C1 controls
      {"\xff", "is not valid UTF-8"},
      {"\xc3", "is not valid UTF-8"},
      {"\xc3(", "is not valid UTF-8"},
      {"\xc0\xaf", "is not valid UTF-8"},          // overlong "/"
      {"\xe0\x80\xaf", "is not valid UTF-8"},      // overlong "/"
      {"\xf0\x80\x80\xaf", "is not valid UTF-8"},  // overlong "/"
      {"\xed\xa0\x80", "is not valid UTF-8"},      // a surrogate
      {"\xf4\x90\x80\x80", "is not valid UTF-8"},  // past U+10FFFF
      {"\xe2\x82", "is not valid UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(carrier::EnvValueProblem(c.value), c.problem) << testing::PrintToString(c.value);
}

}  // namespace
