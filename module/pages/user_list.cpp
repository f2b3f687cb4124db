// The user list frame and the reaping of idle users.
//
// OWho and the event streams' heartbeat are the only places rows leave the
// table, besides leaving. Each request first removes the users whose live
// page's leave came due, who stopped reloading their message frame, who
// left, or who have no name, then lists the rest with their status marks.
#include <span>
#include <string>
#include <utility>

#include "markup/escape.h"
#include "markup/room_head.h"
#include "room/room_server.h"

namespace vesk {

void CRoomServer::OWho(CRequestContext& c) {
  ReapIdle();
  c << CurrentUserList();
}

void CRoomServer::ReapIdle() {
  EndLeftStays();
  // A stay reaped during a stall may come back within a minute, as if it
  // had just entered: its next frame load registers it again.
  const int64_t nowMs = clock().ElapsedMilliseconds();
  // Called inside this hold; the analysis does not follow into lambdas.
  users.Reap(clock().ElapsedMinutes(), [&](const UserEntry& user) VESK_NO_THREAD_SAFETY_ANALYSIS {
    if (user.status != Expelled) tickets.Issue(user.nick, user.wtorg, user.host, user.addressKey, nowMs);
  });
}

// Current while the settings it shows, the room's size and the table's
// listed rows are those it was drawn from.
const std::string& CRoomServer::CurrentUserList() {
  UserListPart& part = userList_;
  const std::span<const UserEntry> listed = std::as_const(users).Listed();
  if (part.drawn && part.listRevision == users.listRevision() && part.maxUsers == maxUsers && part.ub == ub &&
      part.uti == uti && part.utt == utt && part.utc == utc) {
    return part.page;
  }
  part.drawn = false;  // until the page is whole again

  std::string& out = part.page;
  out.assign(
      "<HTML lang=ko> <HEAD>\n"
      "<meta http-equiv=\"REFRESH\" content=\"15; URL=vesk.dll?OWho\">\n"
      "<meta http-equiv=\"Pragma\" content=\"no-cache\">\n"
      "<title>접속자</title>");
  out.append(kRoomHead);
  out.append("</head>\n<body TOPMARGIN=0 LEFTMARGIN=0 bgcolor=");
  AppendEscaped(out, UnquotedAttr{ub});
  out.append(
      " link=red vlink=red alink=red > <h5 role=none><TABLE role=none width=100% border=0><TR>\n"
      "<TD role=heading aria-level=1 bgcolor=");
  AppendEscaped(out, UnquotedAttr{uti});
  out.append(" width=100% align=center>\n<a href=\"vesk.dll?OWho\"> <font color=");
  AppendEscaped(out, UnquotedAttr{utt});
  out.append("><B>접속자(").append(std::to_string(users.Seated())).append("/");
  out.append(std::to_string(maxUsers)).append(")</B></font> </a> </td></TR></table>");
  for (const UserEntry& user : listed) {
    const char* mark = MarkOf(user.status);
    if (mark == nullptr) continue;
    out.append("<font color=");
    AppendEscaped(out, UnquotedAttr{utc});
    out.append(">&nbsp;").append(mark);
    AppendEscaped(out, HtmlText{user.nick});
    out.append("</font> <br>");
  }
  out.append("</h5></body> </html>");

  part.listRevision = users.listRevision();
  part.ub = ub;
  part.uti = uti;
  part.utt = utt;
  part.utc = utc;
  part.maxUsers = maxUsers;
  part.drawn = true;
  return part.page;
}

}  // namespace vesk
