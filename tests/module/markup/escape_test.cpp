#include "markup/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

struct Case {
  const char* in;
  const char* text;
  const char* quoted;
  const char* unquoted;
  const char* query;
  const char* script;
};

TEST(EscapeTest, EachPlaceReplacesOnlyTheBytesThatEndIt) {
  const Case cases[] = {
      // Ordinary values keep their bytes everywhere.
      {"안녕abc123", "안녕abc123", "안녕abc123", "안녕abc123", "안녕abc123", "안녕abc123"},
      {"http://x.org/a?b=1&c=2", "http://x.org/a?b=1&amp;c=2", "http://x.org/a?b=1&c=2",
       "http://x.org/a?b&#61;1&#38;c&#61;2", "http://x.org/a%3Fb%3D1%26c%3D2", "http://x.org/a?b=1&c=2"},
      {"<b>\"x\" 'y'</b>", "&lt;b&gt;\"x\" 'y'&lt;/b&gt;", "&lt;b&gt;&quot;x&quot; 'y'&lt;/b&gt;",
       "&#60;b&#62;&#34;x&#34;&#32;&#39;y&#39;&#60;/b&#62;", "%3Cb%3E%22x%22%20%27y%27%3C/b%3E",
       "%3Cb%3E%22x%22 %27y%27%3C/b%3E"},
      {"C++guy", "C++guy", "C++guy", "C++guy", "C%2B%2Bguy", "C++guy"},
      {"#FF0000", "#FF0000", "#FF0000", "#FF0000", "%23FF0000", "#FF0000"},
      {"100%", "100%", "100%", "100%", "100%25", "100%"},
      {"a\tb\nc\x7F", "a\tb\nc\x7F", "a\tb\nc\x7F", "a&#9;b&#10;c\x7F", "a%09b%0Ac%7F", "a%09b%0Ac%7F"},
      {"x\\');`=", "x\\');`=", "x\\');`=", "x\\&#39;);&#96;&#61;", "x\\%27);`%3D", "x%5C%27);`="},
      // A CP949 lead byte never shields the quote after it.
      {"\xB0\"\xB0'", "\xB0\"\xB0'", "\xB0&quot;\xB0'", "\xB0&#34;\xB0&#39;", "\xB0%22\xB0%27", "\xB0%22\xB0%27"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Escaped(HtmlText{c.in}), c.text) << c.in;
    EXPECT_EQ(Escaped(QuotedAttr{c.in}), c.quoted) << c.in;
    EXPECT_EQ(Escaped(UnquotedAttr{c.in}), c.unquoted) << c.in;
    EXPECT_EQ(Escaped(QueryValue{c.in}), c.query) << c.in;
    EXPECT_EQ(Escaped(ScriptUrl{c.in}), c.script) << c.in;
  }
}

}  // namespace
}  // namespace vesk
