#include "misc/text/strip_invalid_chars.hpp"

#include <gtest/gtest.h>

namespace {

TEST(StripInvalidChars, DefaultSetHasNoLetterS) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"ssh-gw-1", "h-gw-1"},
      {"Gw_Ost-2", "gwot-2"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrtuvwxyz"},
      {"my extender.example.com", "myextenderexamplecom"},
      {"", ""},
      {"Ärger-Zone", "rger-zone"},
      {"\xff\xfe-x", "-x"},
  };
  for (const auto& c : cases) EXPECT_EQ(misc::StripInvalidChars(c.text, ""), c.want) << c.text;
}

TEST(StripInvalidChars, GivenSetIsMatchedByCharacterAfterLowerCasing) {
  EXPECT_EQ(misc::StripInvalidChars("ÄÖÜ-ab", "äü"), "äü");
  EXPECT_EQ(misc::StripInvalidChars("ΣΑΣ", "σ"), "σσ");
  EXPECT_EQ(misc::StripInvalidChars("S.s_S", "s_"), "ss_s");
  // A set holding a multi-byte character does not admit its single bytes.
  EXPECT_EQ(misc::StripInvalidChars("\xc3", "ä"), "");
  EXPECT_EQ(misc::StripInvalidChars("x\xc3\xa4y", "\xc3"), "");
}

}  // namespace
