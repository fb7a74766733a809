#include "textfmt/clip.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Clip, KeepsShortTextAndCutsLongTextAtACharacter) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::string dots = "...";
  for (const auto& c : std::initializer_list<Case>{
           {"", 4, ""},
           {"abcd", 4, "abcd"},
           {"abcde", 4, "abcd..."},
           {"ab" + euro, 4, "ab..."},      // the cut would split the euro sign
           {euro + euro, 3, euro + dots},
           {euro + euro, 2, "..."},
           {std::string(100000, 'x'), 256, std::string(256, 'x') + dots},
           // A peer cannot end the line and start a forged one.
           {"id\n[ERROR] forged", 256, "id\\n[ERROR] forged"},
           {"a\r\tb\x1b[31m\x7f", 256, "a\\r\\tb\\x1b[31m\\x7f"},
           {std::string("nul\0x", 5), 256, "nul\\x00x"},
           {"nel\xC2\x85 \xC2\xA0", 256, "nel\\u0085 \xC2\xA0"},  // NEL escaped, no-break space kept
           {"\n\n\n", 2, "\\n\\n..."},                   // the cap counts the bytes received
       }) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(textfmt::Clip(c.text, c.max), c.want);
  }
}

}  // namespace
