// The user list frame and the reaping of idle users.
//
// OWho is the only place rows leave the table. Each request first removes
// the users who stopped reloading their message frame, who left, or who have
// no name, then lists the rest with their status marks.
#include "pages/room_head.h"
#include "room/room_server.h"

namespace vesk {
namespace {

// The mark piece of a listed status; null for a user who is not listed.
const char* MarkOf(int32_t status) {
  switch (status) {
    case Normal: return ">&nbsp;";
    case RoomMaster: return ">&nbsp;@";
    case Supervisor: return ">&nbsp;@";
    case NoWhisper: return ">&nbsp;$";
    case Trusted: return ">&nbsp;*";
    case Away: return ">&nbsp;%";
    case Frozen: return ">&nbsp;#";
    default: return nullptr;  // 6, Left, Expelled
  }
}

}  // namespace

void CRoomServer::OWho(CRequestContext& c) {
  // Removing a row moves the last row into it; the moved row is examined
  // again before the scan goes on.
  int64_t now = clock().ElapsedMinutes();
  for (int32_t row = 1; row <= userCount;) {
    UserEntry& user = users[row];
    bool gone = now - user.lastSeen > 1 || user.status == Left || user.nick.empty();
    if (!gone) {
      ++row;
      continue;
    }
    if (row != userCount) user = std::move(users[userCount]);
    users[userCount].Clear();
    --userCount;
  }

  c << "<HTML> <HEAD>\n"
    << "<meta http-equiv=\"REFRESH\" content=\"15; URL=vesk.dll?OWho\">\n"
    << "<meta http-equiv=\"Pragma\" content=\"no-cache\">\n"
    << "<title>접속자</title>"
    << kRoomHead
    << "</head>\n"
    << "<body TOPMARGIN=0 LEFTMARGIN=0 bgcolor=" << ub << " link=red vlink=red alink=red > "
    << "<h5>"
    << "<TABLE width=100% border=0><TR>\n"
    << "<TD bgcolor=" << uti << " width=100% align=center>\n"
    << "<a href=\"vesk.dll?OWho\"> <font color=" << utt << "><B>"
    << "접속자"
    << "(" << userCount << "/" << maxUsers << ")"
    << "</B></font> </a> </td>"
    << "</TR></table>";
  for (int32_t row = 1; row <= userCount; ++row) {
    const char* mark = MarkOf(users[row].status);
    if (mark == nullptr) continue;
    c << "<font color=" << utc << mark << users[row].nick << "</font> <br>";
  }
  c << "</h5></body> </html>";
}

}  // namespace vesk
