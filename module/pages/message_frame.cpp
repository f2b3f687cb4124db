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
#include <utility>

#include "pages/escape.h"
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
    << "<a href=\"" << QuotedAttr{eurl} << "\" target=_top>[홈페이지]</a>"
    << "<a href=\"" << PortalChatUrl << "\" target=_top>[펜다로]</a></center>"
    << "</body> </HTML>";
}

}  // namespace

void CRoomServer::ODefault(CRequestContext& c, std::string_view nick, std::string_view wtorg) {
  if (DataCheck0(c, nick) != 0) return;
  if (wtorg.size() > kMaxKeyText) return;

  const int32_t key = DecimalValue(wtorg);
  const std::string host = c.RemoteHost();
  UserEntry& user = RegisterStay(nick, key, host);
  PassRoomMaster();
  if (user.status == Expelled) {
    SendExpelled(c, nick);
    return;
  }
  // The frame is drawn only for the stay itself: nickname, entry key and
  // the address it was registered from.
  if (users.FindStay(nick, key, host) == nullptr) return;
  WriteMessageFrame(c, nick, key);
}

// Every row of the nickname is refreshed; the first load of an unknown
// nickname adds its row. Idleness is measured on a count that neither wraps
// at a change of month nor jumps at a daylight-saving change.
UserEntry& CRoomServer::RegisterStay(std::string_view nick, int32_t key, std::string_view host) {
  const int64_t now = clock().ElapsedMinutes();
  UserEntry* user = nullptr;
  users.ForEachRowOf(nick, [&](UserEntry& row) {
    row.lastSeen = now;
    user = &row;
  });
  return user != nullptr ? *user : users.Add(nick, key, host, now);
}

// A lone user is room master.
void CRoomServer::PassRoomMaster() {
  if (users.count() == 1) users.Listed().front().status = RoomMaster;
}

void CRoomServer::SendExpelled(CRequestContext& c, std::string_view nick) {
  PostLine(nick, "red", FormatTime("(강제퇴장:%A,%H:%M)", clock().LocalTime()));
  WriteExpelled(c, eurl);
}

const FrameParts& CRoomServer::CurrentFrameParts() {
  FrameParts& parts = frameParts_;
  const bool settingsCurrent = parts.drawn && parts.ior == ior && parts.back == back &&
                               parts.tback == tback && parts.ttcolor == ttcolor && parts.tit == tit;
  if (settingsCurrent && parts.linesRevision == lines.revision()) return parts;
  parts.drawn = false;  // until every part is whole again

  if (!settingsCurrent) {
    parts.refresh.assign("<HTML> <HEAD>\n<meta http-equiv=\"REFRESH\" content=\"");
    AppendEscaped(parts.refresh, QuotedAttr{ior});
    parts.refresh.append("; URL=vesk.dll?ODefault?nick=");

    parts.title.assign("\">\n"
                       "<meta http-equiv=\"Pragma\" content=\"no-cache\">\n"
                       "<title>Lorvia Pendaro</title>");
    parts.title.append(kRoomHead);
    parts.title.append("</head>\n<body  TOPMARGIN=0 LEFTMARGIN=0 bgcolor=");
    AppendEscaped(parts.title, UnquotedAttr{back});
    parts.title.append(" link=red vlink=red alink=red > <h5><TABLE width=100% border=0><TR>\n<TD bgcolor=");
    AppendEscaped(parts.title, UnquotedAttr{tback});
    parts.title.append(" width=100% align=center>\n<a href=\"vesk.dll?ODefault?nick=");
  }

  // Only the rows written since they were drawn are drawn again; a row's
  // revision only grows, so a row left half drawn never passes as current.
  for (size_t row = 0; row < parts.rows.size(); ++row) {
    if (parts.rowRevisions[row] == lines.revisionOf(row)) continue;
    const LineEntry& line = std::as_const(lines)[row];
    std::string& drawn = parts.rows[row];
    drawn.assign("<font color=");
    AppendEscaped(drawn, UnquotedAttr{line.color});
    drawn.append(">");
    AppendEscaped(drawn, HtmlText{line.speaker});
    drawn.append(" : ").append(line.text).append("</font> <br>");
    parts.rowRevisions[row] = lines.revisionOf(row);
  }

  std::string& out = parts.lines;
  out.assign("\"> <font color=");
  AppendEscaped(out, UnquotedAttr{ttcolor});
  out.append("><B>").append(tit).append("</B></font> </a> </td></TR></table>");
  // Public lines, oldest first.
  for (int32_t i = 1; i <= kLineRows; ++i) out.append(parts.rows[lines.IndexFromOldest(i)]);
  out.append("<br>");

  parts.ior = ior;
  parts.back = back;
  parts.tback = tback;
  parts.ttcolor = ttcolor;
  parts.tit = tit;
  parts.linesRevision = lines.revision();
  parts.drawn = true;
  return parts;
}

void CRoomServer::WriteMessageFrame(CRequestContext& c, std::string_view nick,
                                    int32_t key) {
  const FrameParts& parts = CurrentFrameParts();
  if (c.stream) {
    c.stream->Reserve(static_cast<uint32_t>(parts.refresh.size() + parts.title.size() +
                                            parts.lines.size() + 2 * (3 * nick.size() + 20) + 64));
  }
  // The key goes back out as the number it was read as.
  c << parts.refresh << QueryValue{nick} << "&wtorg=" << key << parts.title << QueryValue{nick}
    << "&wtorg=" << key << parts.lines;

  // The viewer's whispers, newest first: received, then sent.
  for (int32_t i = 0; i < kWhisperRows; ++i) {
    const LineEntry& whisper = whispers.FromNewest(i);
    if (whisper.counter <= 0) continue;
    if (whisper.target == nick) {
      c << "<font color=" << UnquotedAttr{whisper.color} << ">" << HtmlText{whisper.speaker} << "(귓속말)" << " : "
        << whisper.text << "</font> <br>";
    }
    if (whisper.speaker == nick) {
      c << "<font color=" << UnquotedAttr{whisper.color} << ">" << HtmlText{whisper.speaker} << "("
        << HtmlText{whisper.target} << ")" << " : " << whisper.text << "</font> <br>";
    }
  }

  // Page actions, in row order, each delivered once.
  for (LineEntry& action : actions.used()) {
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
