// The message frame: registration, the public lines, whispers and page actions.
//
// ODefault is where a stay joins the table, whichever of the message frame
// and the input frame comes first: the first load of an unknown nickname
// adds the row, every load of the stay refreshes lastSeen (which keeps the
// row from being reaped) and a lone user becomes room master. ODefault2 is
// the talk form's target: it registers the stay, hands the line to Chat and
// then draws the same frame, so the poster sees the line at once.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "markup/escape.h"
#include "markup/room_head.h"
#include "pages/event_stream.h"
#include "pages/public_line.h"
#include "room/address_key.h"
#include "room/decimal.h"
#include "room/portal.h"
#include "room/room_server.h"

namespace vesk {
namespace {

constexpr size_t kMaxKeyText = 50;

void WriteExpelled(CRequestContext& c, std::string_view eurl) {
  c << "<HTML lang=ko><HEAD>"
    << "<title>Lorvia Pendaro</title>" << kRoomHead << "</head>\n"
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
  AnswerMessageFrame(c, nick, key, RegisterStay(nick, key, c.RemoteHost()));
}

// A stay is its nickname, entry key and the address it was registered
// from; only its own row is refreshed. A nickname that no row holds is a
// new stay, added with the key its entry gave (room/entry_tickets.h) while
// the room and its address have seats left and the table a row that no
// present user holds; the address's seats are counted across the host's
// rooms. A lone user is room master, an expelled one too: he then gets
// his stay back. A request of the stay after its live page's leave (a
// reload's page) keeps the stay.
StayLookup CRoomServer::RegisterStay(std::string_view nick, int32_t key, std::string_view host) {
  const int64_t now = clock().ElapsedMinutes();
  const int64_t nowMs = clock().ElapsedMilliseconds();
  StayLookup found{StayLookup::Ended};
  if (UserEntry* user = users.FindStay(nick, key, host)) {
    users.Seen(*user, now);
    user->leaveDue = 0;
    found = {StayLookup::Stay, user};
  } else if (UserEntry* expelled = users.FindExpelledStay(nick, key, host)) {
    users.Seen(*expelled, now);
    found = {StayLookup::Expelled, expelled};
  } else if (users.HasNick(nick) || !tickets.Holds(nick, key, host, nowMs)) {
    found = {StayLookup::Ended};
  } else if (users.Seated() >= std::min(maxUsers, UserTable::kMaxCount)) {
    AskStreamReaders();
    found = {StayLookup::Full};
  } else if (!users.HasRoom()) {
    found = {StayLookup::Full};
  } else if (const std::string addressKey = AddressKey(host);
             !seats.Take(addressKey, users.StaysFrom(addressKey), limits.staysPerAddress)) {
    // The address's seats in every room of the server count.
    found = {StayLookup::Full};
  } else {
    tickets.Take(nick, key, host, nowMs);
    found = {StayLookup::Stay, &users.Add(nick, key, host, now)};
  }
  if (found.user != nullptr) found.user->lastRequest = nowMs;
  PassRoomMaster();
  if (found.kind == StayLookup::Expelled && found.user->status != Expelled) {
    found.user->wtorg = found.user->expelledKey;
    found.kind = StayLookup::Stay;
  }
  return found;
}

void CRoomServer::AnswerMessageFrame(CRequestContext& c, std::string_view nick, int32_t key, StayLookup stay) {
  switch (stay.kind) {
    case StayLookup::Full:
      WriteRoomFull(c);
      return;
    case StayLookup::Ended:
      AnswerStayEnded(c);
      return;
    case StayLookup::Expelled:
      SendExpelled(c, *stay.user);
      return;
    case StayLookup::Stay:
      if (stay.user->status == Expelled) {
        SendExpelled(c, *stay.user);
      } else {
        WriteMessageFrame(c, nick, key, *stay.user);
      }
      return;
  }
}

// A lone user is room master; a supervisor stays what he is.
void CRoomServer::PassRoomMaster() {
  if (users.count() != 1) return;
  UserEntry& lone = users.Listed().front();
  if (lone.status != Supervisor) users.SetStatus(lone, RoomMaster);
}

// The expulsion line is posted once for the stay; the page at every load.
void CRoomServer::SendExpelled(CRequestContext& c, UserEntry& user) {
  PostExpulsion(user);
  WriteExpelled(c, eurl);
}

void CRoomServer::PostExpulsion(UserEntry& user) {
  if (user.expulsionPosted) return;
  PostLine(user.nick, "red", FormatTime("(강제퇴장:%A,%H:%M)", clock().LocalTime()));
  user.expulsionPosted = true;
}

// In place of an empty frame: the stay is over (left, reaped, expelled and
// gone, or the nickname is someone else's now); the login page is a link
// away.
void CRoomServer::WriteStayEnded(CRequestContext& c) {
  c << "<HTML lang=ko><HEAD>"
    << "<title>Lorvia Pendaro</title>" << kRoomHead << "</head>\n"
    << "<body>\n"
    << "<br><br><br><br><br>"
    << "<center>이 입장은 끝났습니다.<br>대화를 계속하시려면 다시 입장해 주십시오.<br><br>"
    << "<a href=\"chat.htm\" target=_top>[다시 입장]</a></center>"
    << "</body> </HTML>";
}

void CRoomServer::AnswerStayEnded(CRequestContext& c) {
  if (!wrongKeyBudget.Take(AddressKey(c.RemoteHost()), clock().ElapsedMilliseconds())) return;
  WriteStayEnded(c);
}

const FrameParts& CRoomServer::CurrentFrameParts() {
  FrameParts& parts = frameParts_;
  const bool settingsCurrent = parts.drawn && parts.ior == ior && parts.back == back && parts.tback == tback &&
                               parts.ttcolor == ttcolor && parts.tit == tit;
  if (settingsCurrent && parts.linesRevision == lines.revision()) return parts;
  parts.drawn = false;  // until every part is whole again

  if (!settingsCurrent) {
    parts.refresh.assign("<HTML lang=ko> <HEAD>\n<meta http-equiv=\"REFRESH\" content=\"");
    AppendEscaped(parts.refresh, QuotedAttr{ior});
    parts.refresh.append("; URL=vesk.dll?ODefault?nick=");

    parts.title.assign(
        "\">\n"
        "<meta http-equiv=\"Pragma\" content=\"no-cache\">\n"
        "<title>Lorvia Pendaro</title>");
    parts.title.append(kRoomHead);
    parts.title.append("</head>\n<body  TOPMARGIN=0 LEFTMARGIN=0 bgcolor=");
    AppendEscaped(parts.title, UnquotedAttr{back});
    parts.title.append(
        " link=red vlink=red alink=red > <h5 role=none><TABLE role=none width=100% border=0><TR>\n"
        "<TD role=heading aria-level=1 bgcolor=");
    AppendEscaped(parts.title, UnquotedAttr{tback});
    parts.title.append(" width=100% align=center>\n<a href=\"vesk.dll?ODefault?nick=");

    parts.heading.assign("\"> <font color=");
    AppendEscaped(parts.heading, UnquotedAttr{ttcolor});
    parts.heading.append("><B>").append(tit).append("</B></font> </a> </td></TR></table>");
    parts.heading.append("<span role=heading aria-level=2 class=vesk-hidden>대화</span>");

    parts.ior = ior;
    parts.back = back;
    parts.tback = tback;
    parts.ttcolor = ttcolor;
    parts.tit = tit;
  }

  // Only the rows written since they were drawn are drawn again; a row's
  // revision only grows, so a row left half drawn never passes as current.
  for (size_t row = 0; row < parts.rows.size(); ++row) {
    if (parts.rowRevisions[row] == lines.revisionOf(row)) continue;
    const LineEntry& line = std::as_const(lines)[row];
    std::string& drawn = parts.rows[row];
    drawn.clear();
    AppendPublicLine(drawn, line);
    drawn.append(" <br>");
    parts.rowRevisions[row] = lines.revisionOf(row);
  }

  std::string& out = parts.lines;
  out.assign(parts.heading);
  // Public lines, oldest first.
  for (int32_t i = 1; i <= kLineRows; ++i) out.append(parts.rows[lines.IndexFromOldest(i)]);
  out.append("<br>");

  parts.linesRevision = lines.revision();
  parts.drawn = true;
  return parts;
}

void CRoomServer::WriteMessageFrame(CRequestContext& c, std::string_view nick, int32_t key, const UserEntry& viewer) {
  const FrameParts& parts = CurrentFrameParts();
  if (c.stream) {
    c.stream->Reserve(static_cast<uint32_t>(parts.refresh.size() + parts.title.size() + parts.lines.size() +
                                            2 * (3 * nick.size() + 20) + 64));
  }
  // Both addresses end in the stay ("nick&wtorg=key", the key as the number
  // it was read as): written once, copied for the second.
  c << parts.refresh;
  const uint32_t stayFrom = c.stream ? c.stream->length() : 0;
  c << QueryValue{nick} << "&wtorg=" << key;
  const uint32_t stayLength = c.stream ? c.stream->length() - stayFrom : 0;
  c << parts.title;
  if (c.stream) c.stream->Repeat(stayFrom, stayLength);
  if (viewer.ignored.empty() && !viewer.lineNumbers) {
    c << parts.lines;
  } else {
    // The viewer's own choice of the shared rows: without the lines of
    // those he ignores, or each with its number.
    c << parts.heading;
    for (int32_t i = 1; i <= kLineRows; ++i) {
      const size_t row = lines.IndexFromOldest(i);
      const LineEntry& line = std::as_const(lines)[row];
      if (viewer.Ignores(line)) continue;
      if (viewer.lineNumbers && (!line.speaker.empty() || !line.text.empty())) {
        c << "<small>[" << std::to_string(line.seq) << "]</small> ";
      }
      c << parts.rows[row];
    }
    c << "<br>";
  }

  // The viewer's whispers, newest first: received, then sent. A whisper
  // belongs to the stays it was sent between, not to their nicknames; one
  // received is shown now, and from now on ages (room/posting.cpp).
  for (int32_t i = 0; i < kWhisperRows; ++i) {
    const LineEntry& whisper = whispers.FromNewest(i);
    if (whisper.counter <= 0) continue;
    if (whisper.target == nick && whisper.targetStay == viewer.stay && !viewer.Ignores(whisper.speaker)) {
      c << "<font color=" << UnquotedAttr{whisper.color} << ">" << HtmlText{whisper.speaker} << "(귓속말)"
        << " : " << whisper.text << "</font> <br>";
      if (!whisper.shown) whispers[whispers.IndexFromNewest(i)].shown = true;
    }
    if (whisper.speaker == nick && whisper.speakerStay == viewer.stay) {
      c << "<font color=" << UnquotedAttr{whisper.color} << ">" << HtmlText{whisper.speaker} << "("
        << HtmlText{whisper.target} << ")"
        << " : " << whisper.text << "</font> <br>";
    }
  }

  // Page actions, in row order, each delivered once; a stay's open stream
  // delivers them in place of the frame a live page posts its lines to.
  const bool streamed = !streams().empty() && streams().Streams(viewer.stay);
  for (LineEntry& action : actions.used()) {
    if (streamed) break;
    if (action.counter <= 0 || action.target != nick || action.targetStay != viewer.stay) continue;
    c << action.text;
    action.counter = 0;
  }

  c << "</h5>"
    << "</body> </html>";
}

void CRoomServer::ODefault2(CRequestContext& c, std::string_view nick, std::string_view wt, std::string_view wtorg,
                            std::string_view color, std::string_view talk, std::string_view talk2) {
  // The form's script moves the typed line into talk; without script talk
  // comes empty and the line is still in talk2.
  if (talk.empty()) talk = talk2;
  if (DataCheck2InFrame(c, nick, color, talk, wtorg) != 0) return;
  if (wtorg.size() > kMaxKeyText) {
    Chat(c, nick, wt, wtorg, color, talk);
    return;
  }
  // The stay is registered before its line: a stay reaped during a stall
  // keeps the line it typed next. The line has passed Chat's checks above,
  // and the registered row is the one Chat would find for the stay.
  const int32_t key = DecimalValue(wtorg);
  const StayLookup stay = RegisterStay(nick, key, c.RemoteHost());
  if (stay.kind == StayLookup::Stay) TypeLine(c, nick, color, talk, stay.user);
  AnswerMessageFrame(c, nick, key, stay);
}

}  // namespace vesk
