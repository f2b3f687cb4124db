// The word list: which spellings of a listed word a line is refused for,
// and which innocent lines pass. The build turns the Korean literals into
// CP949, as the room's lines are; the list is UTF-8, as the operator writes
// words.txt.
#include "room/word_list.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <string_view>

namespace vesk {
namespace {

std::string Convert(std::string_view text, const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string out(text.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* dst = out.data();
  size_t outLeft = out.size();
  EXPECT_NE(iconv(cd, &in, &inLeft, &dst, &outLeft), static_cast<size_t>(-1)) << text;
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}
// A literal of this file (CP949) as the operator's UTF-8.
std::string Utf8(std::string_view cp949) { return Convert(cp949, "UTF-8", "CP949"); }

std::string Utf8Of(char32_t c) {
  std::string out;
  out += static_cast<char>(0xE0 | (c >> 12));
  out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (c & 0x3F));
  return out;
}

const WordList& TheList() {
  static const WordList list(
      Utf8("# 대화방에서 쓰지 않을 말\n"
           "시발\n"
           "개새끼\r\n"
           "\n"
           "밥\n"
           "관종\n"
           "닭대가리\n"
           "FUCK\n"));
  return list;
}

struct Spelling {
  const char* line;
  bool refused;
};

// Disguises that must be seen through, and the innocent lines around them.
constexpr Spelling kSpellings[] = {
    {"시발", true},
    {"야 이 시발 놈아", true},
    {"시 발", true},
    {"시.발", true},
    {"시~!@#발", true},
    {"시1발", true},  // digits between the syllables
    {"시★발", true},  // a CP949 symbol
    {"시ㆍ발", true},
    {"시x발", true},       // a Latin letter amid Hangul
    {"ㅅㅣㅂㅏㄹ", true},  // every syllable as its jamo
    {"ㅅㅣ발", true},
    {"시ㅂㅏㄹ", true},
    {"ㅅ ㅣ ㅂ ㅏ ㄹ", true},
    {"개ㅅㅐ끼", true},
    {"개 새 끼 야", true},
    {"ㄱㅗㅏㄴ종", true},      // a vowel of two typed as both
    {"ㄷㅏㄹㄱ대가리", true},  // a final of two typed as both
    {"ㅂㅏㅂ", true},
    {"바ㅂ 먹자", true},
    {"&#49884;&#48156;", true},  // references to 시 and 발
    {"&#xC2DC;&#xBC1C;", true},
    {"fuck", true},
    {"FuCk you", true},
    {"f.u.c.k", true},
    {"ｆｕｃｋ", true},  // full-width
    {"ＦＵＣＫ", true},
    {"f u 씨 c k", true},
    {"<b>시</b>발", true},  // a trusted user's markup
    {"안녕하세요", false},
    {"시간 발표", false},  // the syllables apart
    {"시바견", false},
    {"개새", false},  // a word's beginning only
    {"바보", false},  // ㅂㅏㅂㅗ: the jamo of 밥, but not the syllable
    {"바벨탑", false},
    {"아바바", false},
    {"발시", false},
    {"닭고기 대가리", false},
    {"fuchsia", false},
    {"f-u-n-c-k", false},
    {"&#49884;", false},
    {"123 !!! ★", false},
    {"", false},
};

TEST(WordListTest, DisguisedSpellingsAreSeenThroughInnocentLinesPass) {
  for (const Spelling& s : kSpellings) {
    EXPECT_EQ(TheList().Finds(s.line), s.refused) << s.line;
  }
}

// Each Hangul syllable and jamo CP949 holds is read as itself: a list of
// one finds it, and not the next one.
TEST(WordListTest, EverySyllableAndJamoOfCp949IsReadAsItself) {
  for (char32_t c = 0xAC00; c <= 0xD7A3; ++c) {
    const std::string utf8 = Utf8Of(c);
    const WordList one(utf8);
    ASSERT_EQ(one.size(), 1u);
    ASSERT_TRUE(one.Finds(Convert(utf8, "CP949", "UTF-8"))) << std::hex << static_cast<uint32_t>(c);
    if (c < 0xD7A3) {
      ASSERT_FALSE(one.Finds(Convert(Utf8Of(c + 1), "CP949", "UTF-8"))) << std::hex << static_cast<uint32_t>(c);
    }
  }
  for (char32_t c = 0x3131; c <= 0x3163; ++c) {
    const std::string utf8 = Utf8Of(c);
    const WordList one(utf8);
    ASSERT_TRUE(one.Finds(Convert(utf8, "CP949", "UTF-8"))) << std::hex << static_cast<uint32_t>(c);
  }
}

// What the file gives: a word a line, no more than a thousand; comments,
// blank lines, entries without letters or mixing Hangul with Latin, and
// lines that are not UTF-8 left out.
TEST(WordListTest, TheFileGivesAWordALineAtMostAThousand) {
  struct Case {
    std::string text;
    size_t words;
  } cases[] = {
      {"", 0},
      {"\xEF\xBB\xBF"
       "abc\n",
       1},
      {"# comment\n\nabc\r\ndef", 2},
      {"123\n!!!\n", 0},
      {Utf8("개xx\n"), 0},
      {"\xFF\xFE\nabc\n", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(WordList(c.text).size(), c.words) << c.text;

  // "q", the number in letters a-p, "z": no word holds another.
  const auto word = [](int i) {
    std::string text = "q";
    do {
      text += static_cast<char>('a' + i % 16);
      i /= 16;
    } while (i > 0);
    return text + "z";
  };
  std::string many;
  for (int i = 0; i < 1001; ++i) many += word(i) + "\n";
  const WordList list(many);
  EXPECT_EQ(list.size(), WordList::kMostWords);
  EXPECT_TRUE(list.Finds(word(0)));
  EXPECT_TRUE(list.Finds("say " + word(999) + " now"));
  EXPECT_FALSE(list.Finds(word(1000)));
}

}  // namespace
}  // namespace vesk
