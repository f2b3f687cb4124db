// The message frame: registration, the public lines, whispers and page actions.
//
// ODefault is where a user joins the table: the first load of an unknown
// nickname adds the row, every load refreshes lastSeen (which keeps the row
// from being reaped) and a lone user becomes room master. ODefault2 is the
// talk form's target: it hands the line to Chat and then draws the same
// frame, so the poster sees the line at once.
#include <algorithm>
#include <cstdint>
#include <string>

#include "pages/room_head.h"
#include "room/decimal.h"
#include "room/portal.h"
#include "room/room_server.h"

namespace vesk {
namespace {

constexpr size_t kMaxKeyText = 50;

void WriteExpelled(CRequestContext& c, std::string_view eurl) {
  c << "<HTML><HEAD>"
    << "<title></title>"
    << "</head>\n"
    << "<body>\n"
    << "<br><br><br><br><br>"
    << "<center>당신은 강제퇴장되었습니다.<br><br>"
    << "<a href=\"" << eurl << "\" target=_top>[홈페이지]</a>"
    << "<a href=\"" << PortalChatUrl << "\" target=_top>[펜다로]</a></center>"
    << "</body> </HTML>";
}

}  // namespace

void CRoomServer::ODefault(CRequestContext& c, std::string_view nick, std::string_view wtorg) {
  if (DataCheck0(c, nick) != 0) return;
  if (wtorg.size() > kMaxKeyText) return;

  std::tm local = clock().LocalTime();
  // Idleness is measured on a count that neither wraps at a change of
  // month nor jumps at a daylight-saving change.
  int64_t now = clock().ElapsedMinutes();
  int32_t key = DecimalValue(wtorg);
  std::string host = c.RemoteHost();

  int32_t userRow = 0;
  for (int32_t row = 1; row <= userCount; ++row) {
    if (users[row].nick != nick) continue;
    users[row].lastSeen = now;
    userRow = row;
  }
  if (userRow == 0) {
    // A full table gives row 70 to the newcomer; nothing of its former user
    // passes on.
    if (userCount < kMaxUserCount) {
      ++userCount;
    } else {
      users[kMaxUserCount].Clear();
    }
    userRow = userCount;
    UserEntry& user = users[userRow];
    user.nick = nick;
    user.lastSeen = now;
    user.wtorg = key;
    user.host = host;
  }
  if (userCount == 1) users[1].status = RoomMaster;

  if (users[userRow].status == Expelled) {
    PostLine(nick, "red", FormatTime("(강제퇴장:%A,%H:%M)", local));
    WriteExpelled(c, eurl);
    return;
  }

  // The frame is drawn only for the stay itself: nickname, entry key and
  // the address it was registered from.
  bool found = false;
  for (int32_t row = 1; row <= userCount && !found; ++row) {
    const UserEntry& user = users[row];
    found = user.nick == nick && user.wtorg == key && user.host == host;
  }
  if (!found) return;

  c << "<HTML> <HEAD>\n"
    << "<meta http-equiv=\"REFRESH\" content=\"" << ior
    << "; URL=vesk.dll?ODefault?nick=" << nick << "&wtorg=" << wtorg << "\">\n"
    << "<meta http-equiv=\"Pragma\" content=\"no-cache\">\n"
    << "<title>Lorvia Pendaro</title>"
    << kRoomHead
    << "</head>\n"
    << "<body  TOPMARGIN=0 LEFTMARGIN=0 bgcolor=" << back << " link=red vlink=red alink=red > "
    << "<h5>"
    << "<TABLE width=100% border=0><TR>\n"
    << "<TD bgcolor=" << tback << " width=100% align=center>\n"
    << "<a href=\"vesk.dll?ODefault?nick=" << nick << "&wtorg=" << wtorg
    << "\"> <font color=" << ttcolor << "><B>" << tit << "</B></font> </a> </td>"
    << "</TR></table>";

  // Public lines, oldest first.
  for (int32_t i = 1; i <= kLineRows; ++i) {
    const LineEntry& line = lines[(lineHead + i) % kLineRows];
    c << "<font color=" << line.color << ">" << line.speaker << " : " << line.text
      << "</font> <br>";
  }
  c << "<br>";

  // The viewer's whispers, newest first: received, then sent.
  for (int32_t i = 0; i < kWhisperRows; ++i) {
    const LineEntry& whisper = whispers[(whisperHead - i + kWhisperRows) % kWhisperRows];
    if (whisper.counter <= 0) continue;
    if (whisper.target == nick) {
      c << "<font color=" << whisper.color << ">" << whisper.speaker << "(귓속말)" << " : "
        << whisper.text << "</font> <br>";
    }
    if (whisper.speaker == nick) {
      c << "<font color=" << whisper.color << ">" << whisper.speaker << "(" << whisper.target
        << ")" << " : " << whisper.text << "</font> <br>";
    }
  }

  // Page actions, in row order, each delivered once.
  for (int32_t row = 0; row < kActionRows; ++row) {
    LineEntry& action = actions[row];
    if (action.counter <= 0 || action.target != nick) continue;
    c << action.text;
    action.counter = 0;
  }

  c << "</h5>"
    << "</body> </html>";
}

void CRoomServer::ODefault2(CRequestContext& c, std::string_view nick, std::string_view wt,
                            std::string_view wtorg, std::string_view color, std::string_view talk,
                            std::string_view /*talk2: emptied by the form*/) {
  if (DataCheck2InFrame(c, nick, color, talk, wtorg) != 0) return;
  Chat(c, nick, wt, wtorg, color, talk);
  ODefault(c, nick, wtorg);
}

}  // namespace vesk
