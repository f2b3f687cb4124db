// The user list frame and the reaping of idle users.
//
// OWho is the only place rows leave the table. Each request first removes
// the users who stopped reloading their message frame, who left, or who have
// no name, then lists the rest with their status marks.
#include "pages/escape.h"
#include "pages/room_head.h"
#include "room/room_server.h"

namespace vesk {

void CRoomServer::OWho(CRequestContext& c) {
  users.Reap(clock().ElapsedMinutes());

  c << "<HTML> <HEAD>\n"
    << "<meta http-equiv=\"REFRESH\" content=\"15; URL=vesk.dll?OWho\">\n"
    << "<meta http-equiv=\"Pragma\" content=\"no-cache\">\n"
    << "<title>접속자</title>"
    << kRoomHead
    << "</head>\n"
    << "<body TOPMARGIN=0 LEFTMARGIN=0 bgcolor=" << UnquotedAttr{ub} << " link=red vlink=red alink=red > "
    << "<h5>"
    << "<TABLE width=100% border=0><TR>\n"
    << "<TD bgcolor=" << UnquotedAttr{uti} << " width=100% align=center>\n"
    << "<a href=\"vesk.dll?OWho\"> <font color=" << UnquotedAttr{utt} << "><B>"
    << "접속자"
    << "(" << users.count() << "/" << maxUsers << ")"
    << "</B></font> </a> </td>"
    << "</TR></table>";
  for (const UserEntry& user : users.Listed()) {
    const char* mark = MarkOf(user.status);
    if (mark == nullptr) continue;
    c << "<font color=" << UnquotedAttr{utc} << ">&nbsp;" << mark << HtmlText{user.nick} << "</font> <br>";
  }
  c << "</h5></body> </html>";
}

}  // namespace vesk
