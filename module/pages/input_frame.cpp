// The input frame: the talk form and the exit links.
//
// Loaded once per entry with the entry announcement as its line, which Chat
// posts as the user's first line; the load registers the stay when the
// message frame has not yet. The form then posts every typed line to
// ODefault2 into the message frame and stays in place; its hidden fields
// carry the stay from post to post.
#include "markup/escape.h"
#include "markup/room_head.h"
#include "room/decimal.h"
#include "room/room_server.h"

namespace vesk {

void CRoomServer::Chat2(CRequestContext& c, std::string_view nick, std::string_view wt, std::string_view wtorg,
                        std::string_view color, std::string_view talk) {
  if (DataCheck2(c, nick, color, talk) != 0) return;
  // The stay's numbers go back out as the numbers they were read as.
  const int32_t minute = DecimalValue(wt);
  const int32_t key = DecimalValue(wtorg);
  // Whichever frame comes first registers the stay, so the announcement is
  // posted once either way. The frameset drawn again for a reload carries
  // no announcement: nothing is posted then.
  if (RegisterStay(nick, key, c.RemoteHost()).kind != StayLookup::Stay) {
    AnswerStayEnded(c);
    return;
  }
  if (!talk.empty()) Chat(c, nick, wt, wtorg, color, talk);

  c << "<html lang=ko> <head>\n"
    << "<title>WebChatting</title>" << kRoomHead << "<script language=javascript>"
    << "function SendChat() { "
    << "var temp; "
    << "temp = document.form1.talk2.value; "
    << "document.form1.talk.value = temp; "
    << "document.form1.talk2.value = \"\"; "
    << "document.form1.talk2.focus(); "
    << "document.form1.submit(); "
    << "}\n"
    << "function remote() { RemindWindow = window.open( \"blink.htm\", \"remote\", "
       "\"toolbar=no,width=600,height=450,location=no,directories=no,status=no,menubar=no,"
       "scrollbars=yes,resizable=yes\" ); \t}\n"
    << "</script>"
    << "</head>\n"
    << "<body bgcolor=" << UnquotedAttr{back} << " text=black onload=document.form1.talk2.focus()>"
    << "<table width=100% bgcolor=" << UnquotedAttr{back} << "> <tr><td><center>"
    << "<form name=form1 method=post target=cmain action=\"vesk.dll?ODefault2\" "
       "onSubmit=\"SendChat()\">"
    << "<input type=hidden name=nick value=" << UnquotedAttr{nick} << " size=10>"
    << "<input type=hidden name=wt value=" << minute << " size=10>"
    << "<input type=hidden name=wtorg value=" << key << " size=10>"
    << "<input type=hidden name=color value=" << UnquotedAttr{color} << " size=15>"
    << "<input type=hidden name=talk maxlength=100>"
    << "<input name=talk2 size=50 maxlength=100 aria-label=\"대화 입력\">"
    << "<br><font size=2><a href=\"info.htm\" target=\"remote\" onClick=\"remote()\">[공지사항]</a>"
    << "<a href=\"board.htm\" target=\"remote\" onClick=\"remote()\">[정보광장]</a>"
    // The exit links carry the entry key as wt: that is what identifies the
    // leaving stay.
    << "<a href=\"vesk.dll?Leaving?nick=" << QueryValue{nick} << "&"
    << "wt=" << key << "&"
    << "color=" << QueryValue{color} << "&"
    << "talk="
    << "\" target=_top>[홈페이지]</a>"
    << "<a href=\"vesk.dll?Gopendaro?nick=" << QueryValue{nick} << "&"
    << "wt=" << key << "&"
    << "color=" << QueryValue{color} << "&"
    << "talk="
    << "\" target=_top>[펜다로]</a></font>"
    << "</center></td></tr></table>";
  EndPage(c);
}

}  // namespace vesk
