// The input frame: the talk form with its hidden fields and exit links, and
// the entry announcement it hands to Chat.
#include <gtest/gtest.h>

#include <string>

#include "../entry/refusal_page.h"
#include "room_fixture.h"

namespace vesk::testing {
namespace {

using InputFrameTest = RoomTest;

// Loads the same Chat2 address in several room states, compares the page byte for byte, and counts
// the room's lines to see whether the announcement in talk was stored. The values in kFrameQuery
// therefore recur in the expected form and in the counted line, and have to change together with
// them. Tests that expect the frame call Admit with the query's nickname and wtorg first; the
// refusal test puts the user's row in place directly.
const char kFrameQuery[] = "Chat2?nick=abc&wt=4865&wtorg=307&color=red&talk=입장(Thursday,09:05)";

TEST_F(InputFrameTest, FormCarriesTheStayAndExitLinksCarryTheKey) {
  // Differs from the white of the initial settings, so both bgcolor attributes below show that
  // they are read from this field.
  room->back = "ivory";
  const std::string form =
      "<html lang=ko> <head>\n"
      "<title>WebChatting</title>"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<link rel=\"stylesheet\" href=\"room.css\"><script src=\"room.js\"></script>"
      "<script language=javascript>"
      "function SendChat() { "
      "var temp; "
      "temp = document.form1.talk2.value; "
      "document.form1.talk.value = temp; "
      "document.form1.talk2.value = \"\"; "
      "document.form1.talk2.focus(); "
      "document.form1.submit(); "
      "}\n"
      "function remote() { RemindWindow = window.open( \"blink.htm\", \"remote\", \"toolbar=no,"
      "width=600,height=450,location=no,directories=no,status=no,menubar=no,scrollbars=yes,"
      "resizable=yes\" ); \t}\n"
      "</script>"
      "</head>\n"
      "<body bgcolor=ivory text=black onload=document.form1.talk2.focus()>"
      "<table width=100% bgcolor=ivory> <tr><td><center>"
      "<form name=form1 method=post target=cmain action=\"vesk.dll?ODefault2\" "
      "onSubmit=\"SendChat()\">"
      "<input type=hidden name=nick value=abc size=10>"
      "<input type=hidden name=wt value=4865 size=10>"
      "<input type=hidden name=wtorg value=307 size=10>"
      "<input type=hidden name=color value=red size=15>"
      "<input type=hidden name=talk maxlength=100>"
      "<input name=talk2 size=50 maxlength=100 aria-label=\"대화 입력\">"
      "<br><font size=2><a href=\"info.htm\" target=\"remote\" onClick=\"remote()\">[공지사항]</a>"
      "<a href=\"board.htm\" target=\"remote\" onClick=\"remote()\">[정보광장]</a>"
      "<a href=\"vesk.dll?Leaving?nick=abc&wt=307&color=red&talk=\" target=_top>[홈페이지]</a>"
      "<a href=\"vesk.dll?Gopendaro?nick=abc&wt=307&color=red&talk=\" target=_top>[펜다로]</a>"
      "</font>"
      "</center></td></tr></table>"
      "</body></html>";
  // The key pairs with wtorg=307, not with wt=4865. The expected form keeps both numbers in hidden
  // fields, while its exit links send 307 under the name wt.
  Admit("abc", 307);
  Response r = Get(kFrameQuery);
  EXPECT_EQ(r.statusLine, "200 OK");
  EXPECT_EQ(r.headerText, "");
  EXPECT_EQ(r.body, form);
}

// Speaker and text must both match exactly, and each match adds one, so a result of 1 rules out a
// lost announcement as well as a doubled one.
int LinesBy(const std::vector<LineEntry>& lines, std::string_view speaker, std::string_view text) {
  int count = 0;
  for (const LineEntry& line : lines) count += line.speaker == speaker && line.text == text;
  return count;
}

// Served before the message frame, the input frame registers the stay and
// posts the announcement; the message frame then only refreshes the row.
TEST_F(InputFrameTest, AnnouncementIsPostedWhicheverFrameComesFirst) {
  Admit("abc", 307);
  // Kept to compare with the page served in the opposite order further down.
  std::string first = Get(kFrameQuery).body;
  ASSERT_EQ(room->users.count(), 1);
  EXPECT_EQ(room->users[1].wtorg, 307);
  EXPECT_EQ(LinesBy(Lines(), "abc", "입장(Thursday,09:05)"), 1);
  Get("ODefault?nick=abc&wtorg=307");
  EXPECT_EQ(room->users.count(), 1);
  EXPECT_EQ(LinesBy(Lines(), "abc", "입장(Thursday,09:05)"), 1);

  // The second order needs a room without the row and the line left by the first.
  MakeRoom();
  Admit("abc", 307);
  Get("ODefault?nick=abc&wtorg=307");
  EXPECT_EQ(Get(kFrameQuery).body, first);
  EXPECT_EQ(room->users.count(), 1);
  EXPECT_EQ(LinesBy(Lines(), "abc", "입장(Thursday,09:05)"), 1);
}

TEST_F(InputFrameTest, OverlongTalkGetsTheRefusalInPlaceOfTheForm) {
  AddUser("abc", 307);
  Response r = Get("Chat2?nick=abc&wt=4865&wtorg=307&color=red&talk=" + std::string(221, 'x'));
  EXPECT_EQ(r.body, RefusalPage(kTalkLengthMessage));
  // A posted line would have moved the head from row 12 to row 0.
  EXPECT_EQ(room->lines.head(), 12);
}

}  // namespace
}  // namespace vesk::testing
