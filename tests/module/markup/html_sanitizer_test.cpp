#include "markup/html_sanitizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk {
namespace {

struct Case {
  const char* in;
  const char* out;
};

// A room at room.example:8080 whose operator allows pictures from pics.example.
const std::vector<std::string> kOtherHosts = {"pics.example"};
const ImageSources kImages{"room.example:8080", kOtherHosts};

TEST(HtmlSanitizerTest, KeepsTheRoomsMarkupAndNothingElse) {
  const Case cases[] = {
      // Plain text, Hangul and entities come back byte for byte.
      {"안녕하세요 & 반가워요 \"hi\" 'x' a > b", "안녕하세요 & 반가워요 \"hi\" 'x' a > b"},
      {"&lt;script&gt; &amp; &nbsp;", "&lt;script&gt; &amp; &nbsp;"},
      // The formatting tags, closed when left open.
      {"<b>굵게</b> <i>i</i><u>u</u><s>s</s><strike>x</strike>",
       "<b>굵게</b> <i>i</i><u>u</u><s>s</s><strike>x</strike>"},
      {"<em>a</em><strong>b</strong><big>c</big><small>d</small><sub>e</sub><sup>f</sup>",
       "<em>a</em><strong>b</strong><big>c</big><small>d</small><sub>e</sub><sup>f</sup>"},
      {"<center>가</center><br><hr><p>p</p><marquee>m</marquee><blink>b</blink><span>s</span>",
       "<center>가</center><br><hr><p>p</p><marquee>m</marquee><blink>b</blink><span>s</span>"},
      {"<b>열린 태그", "<b>열린 태그</b>"},
      {"<B>upper</B><FONT COLOR=Red>x</FONT>", "<b>upper</b><font color=\"Red\">x</font>"},
      {"<font color=red size=5 face='굴림' class=x>빨강</font>",
       "<font color=\"red\" size=\"5\" face=\"굴림\">빨강</font>"},
      {"<font face='a\"b'>q</font>", "<font face=\"a&quot;b\">q</font>"},
      // Links and pictures with their schemes.
      {"<a href=\"http://x.org/?a=1&amp;b=2\" target=_blank>link</a>",
       "<a href=\"http://x.org/?a=1&amp;b=2\" target=\"_blank\" rel=\"noopener noreferrer\">link</a>"},
      {"<a href=https://x.org>s</a><a href=mailto:a@b.c>m</a>",
       "<a href=\"https://x.org\" rel=\"noopener noreferrer\">s</a><a href=\"mailto:a@b.c\" rel=\"noopener "
       "noreferrer\">m</a>"},
      {"<a href=\"javascript:alert(1)\">j</a>", "<a rel=\"noopener noreferrer\">j</a>"},
      {"<a href=\" JaVa&#x09;ScRiPt:alert(1)\">j</a>", "<a rel=\"noopener noreferrer\">j</a>"},
      {"<a href=\"&#106;avascript:alert(1)\">j</a>", "<a rel=\"noopener noreferrer\">j</a>"},
      {"<a href=\"vbscript:x\">v</a><a href=\"data:text/html,x\">d</a><a href=\"/rel\">r</a>",
       "<a rel=\"noopener noreferrer\">v</a><a rel=\"noopener noreferrer\">d</a><a rel=\"noopener noreferrer\">r</a>"},
      {"<img src=http://pics.example/a.gif alt=그림 width=10 height=20 onerror=alert(1)>",
       "<img src=\"http://pics.example/a.gif\" alt=\"그림\" width=\"10\" height=\"20\">"},
      {"<img src=\"data:image/png;base64,AA\"><img src=mailto:x>", "<img><img>"},
      // Everything else: the tag goes, its text stays.
      {"<div>d</div><table><tr><td>t</td></tr></table><h1>h</h1>", "dth"},
      {"<textarea><b>x</b></textarea>", "&lt;b&gt;x&lt;/b&gt;"},
      {"<svg><a href=http://x>s</a></svg>", "s"},
      // These go with their content.
      {"a<script>alert(1)</script>b", "ab"},
      {"<style>body{}</style><iframe src=http://x>i</iframe><object>o</object><embed src=x>", ""},
      {"<form action=x>f<input name=a></form><meta http-equiv=refresh><link rel=x><base href=x>", ""},
      {"<svg><script>alert(1)</script></svg>", ""},
      {"<SCRIPT>alert(1)</SCRIPT>c", "c"},
      // Events and styles always go.
      {"<b onclick=alert(1) style=\"x:y\" onmouseover='z'>b</b>", "<b>b</b>"},
      {"<span style=\"background:url(javascript:x)\">s</span>", "<span>s</span>"},
      // Broken markup is read as a browser reads it.
      {"<scr<script>ipt>alert(1)</script>", "ipt&gt;alert(1)"},
      {"<b>a & b &amp; &lt;i&gt; &nbsp;</b>", "<b>a &amp; b &amp; &lt;i&gt; &#160;</b>"},
      {"<<b>>x", "&lt;<b>&gt;x</b>"},
      {"<b", ""},
      {"<img src=http://x onerror=alert(1)//", ""},
      {"<!-- <script>x</script> -->c", "c"},
      {"</b>stray</font>", "stray"},
      {"<a href=http://x><b>in</a>out", "<a href=\"http://x\" rel=\"noopener noreferrer\"><b>in</b></a><b>out</b>"},
      // An image no larger than the frame; a size that is not a number goes.
      {"<img src=i.png width=100000 height=50%>", "<img src=\"i.png\" width=\"640\" height=\"50%\">"},
      {"<img src=i.png width=300% height=9999 alt=a>", "<img src=\"i.png\" width=\"100%\" height=\"480\" alt=\"a\">"},
      {"<img src=i.png width=wide height=120>", "<img src=\"i.png\" height=\"120\">"},
      // Pictures come from the room's own site: a relative address as it
      // is, its host (the request's Host) as the path alone, in any case.
      {"<img src=/smile.gif><img src=\" icons/a.png?x=1#f \"><img src=\"\\x.gif\">",
       "<img src=\"/smile.gif\"><img src=\"icons/a.png?x=1#f\"><img src=\"\\x.gif\">"},
      {"<img src=http://room.example:8080/a.gif><img src=HTTPS://Room.Example:8080><img "
       "src=http://room.example:8080?q>",
       "<img src=\"/a.gif\"><img src=\"/\"><img src=\"/?q\">"},
      {"<img src=\"http://room.example:8080//other.example/x\"><img src=\"http://room.example:8080\\\\other.example\">",
       "<img src=\"/other.example/x\"><img src=\"/other.example\">"},
      // ... or from a host the operator allows, on any port.
      {"<img src=HTTP://PICS.example:8443/a.png><img src=//pics.example/b.png>",
       "<img src=\"HTTP://PICS.example:8443/a.png\"><img src=\"//pics.example/b.png\">"},
      // Any other host goes, however it is written.
      {"<img src=http://other.example/t.gif><img src=https://room.example/t.gif><img src=http://room.example:80/t>",
       "<img><img><img>"},
      {"<img src=//other.example/t><img src=\\\\other.example\\t><img src=/\\other.example/t>"
       "<img src=\"http:/\\other.example/t\"><img src=http:other.example/t><img src=\"https:\\\\other.example\">",
       "<img><img><img><img><img><img>"},
      {"<img src=\" /&#x2F;other.example/t\"><img src=\"/&#9;/other.example/t\"><img "
       "src=\"&#x68;ttp://other.example/\">"
       "<img src=\"http://oth&#10;er.example/\"><img src=\"&#47;/other.example/\">",
       "<img><img><img><img><img>"},
      {"<img src=http://pics.example@other.example/><img src=http://other.example#@pics.example/>"
       "<img src=http://%70ics.example/><img src=http://pics.example.other.example/>"
       "<img src=http://room.example:8080@other.example/><img src=http://[::1]/>",
       "<img><img><img><img><img><img>"},
      {"<img src=javascript:x><img src=blob:http://room.example:8080/x><img src=ftp://pics.example/x>",
       "<img><img><img>"},
      // No other attribute may name a picture.
      {"<img srcset=\"http://other.example/a 1x\" src=a.gif><img lowsrc=http://other.example/ dynsrc=//other.example/>"
       "<p background=http://other.example/b>p</p><span style=\"background:url(//other.example/c)\">s</span>",
       "<img src=\"a.gif\"><img><p>p</p><span>s</span>"},
      {"\xB0<b>x</b>", "\xB0<b>x</b>"},
      {"<font face=\"\xB0\">q</font>", "<font face=\"\xB0\">q</font>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeHtml(c.in, kImages), c.out) << c.in;
  }
}

// A request that names no host has no absolute address of its own.
TEST(HtmlSanitizerTest, WithoutARoomHostOnlyRelativePicturesStay) {
  EXPECT_EQ(SanitizeHtml("<img src=http://room.example:8080/a.gif><img src=/a.gif>", {}), "<img><img src=\"/a.gif\">");
}

TEST(HtmlSanitizerTest, ReadsTheOperatorsImageHosts) {
  EXPECT_EQ(ReadImageHosts(" Pics.Example\t[::1]  http://x.example x.example:80 a/b %61.example "),
            (std::vector<std::string>{"pics.example", "[::1]"}));
  EXPECT_TRUE(ReadImageHosts(nullptr).empty());
}

}  // namespace
}  // namespace vesk
