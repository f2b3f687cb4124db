// The module's Korean texts reach the page as CP949 bytes.
#include <gtest/gtest.h>

#include <string_view>

TEST(TextEncoding, KoreanLiteralsAreCp949) {
  constexpr std::string_view han = "한";
  EXPECT_EQ(han, "\xC7\xD1");
  // A syllable followed by a hex digit stays two bytes plus the digit.
  constexpr std::string_view nameA = "도우미a";
  EXPECT_EQ(nameA,
            "\xB5\xB5\xBF\xEC\xB9\xCC"
            "a");
}
