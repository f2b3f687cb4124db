// Entering the room: the frameset, the duplicate and full-room pages.
//
// Entry adds nobody to the user table: it gives the stay its key, which
// only the first frame to load may use (room/entry_tickets.h); the
// frameset hands the nickname and the key to the message frame, whose first
// load registers the user, and the entry announcement to the input frame,
// whose first load posts it. Default and Default2 differ only in the order
// of the frameset's columns. The frameset puts its own address, ORoom, in
// the browser's place of the entry post, so a reload shows the stay again.
#include <string>

#include "markup/escape.h"
#include "markup/room_head.h"
#include "room/address_key.h"
#include "room/decimal.h"
#include "room/entry_key.h"
#include "room/portal.h"
#include "room/room_server.h"

namespace vesk {
namespace {

constexpr char kDuplicateMessage[] =
    "<center>귀하께서 선택하신 대화명은 다른 사람이 사용하고 있는 대화명입니다.<br>다른 대화명을 선택하여 "
    "주십시오.<br><br><br><br>";

// The entry tickets have no place for this address now (room/entry_tickets.h);
// counted as a full room.
constexpr char kBusyMessage[] =
    "<center>지금은 입장하려는 사람이 너무 많습니다.<br>잠시 후에 다시 입장하여 주십시오.<br><br><br><br>";

// The tab's title while in the room, a narrow screen's viewport, and the
// script that lays the frames out for it.
constexpr char kFramesetHead[] =
    "<title>Lorvia Pendaro</title>"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<script src=\"room.js\"></script>";

// What the frameset puts into every address of the stay.
struct Stay {
  std::string_view nick;
  std::string_view color;
  std::string entry;  // the entry announcement; empty once it was posted
  int32_t wt;         // entry minute
  int32_t wtorg;      // entry key, drawn at random
};

std::string EntryAnnouncement(const std::tm& now) { return "입장(" + FormatTime("%A,%H:%M", now) + ")"; }

// Puts the stay's own address in place of the entry post, so that a reload
// asks for the stay rather than entering again.
void WriteStayAddress(CRequestContext& c, const Stay& stay, bool userListLeft) {
  std::string address = "vesk.dll?ORoom?nick=";
  AppendEscaped(address, QueryValue{stay.nick});
  address.append("&wt=").append(std::to_string(stay.wt));
  address.append("&wtorg=").append(std::to_string(stay.wtorg));
  address.append("&color=");
  AppendEscaped(address, QueryValue{stay.color});
  address.append(userListLeft ? "&left=1" : "&left=0");
  c << "<script>history.replaceState(null, \"\", \"" << ScriptUrl{address} << "\");</script>";
}

void WriteFrameset(CRequestContext& c, const Stay& stay, bool userListLeft) {
  auto userListColumn = [&] {
    c << "<frameset rows=\"60%, 40%\" cols=\"1*\"  border=\"0\">\n"
      << "<frame src=\"vesk.dll?OWho\" name=\"umain\" title=\"접속자\" marginwidth=\"0\" marginheight=\"0\">\n"
      << "<frame src=\"lchat.htm\" name=\"utemp\" title=\"안내\" marginwidth=\"0\" marginheight=\"0\">\n"
      << "</frameset>";
  };
  auto chatColumn = [&] {
    c << "<frameset rows=\"85%, 15%\" cols=\"1*\"  border=\"0\">\n"
      << "<frame src=\"vesk.dll?ODefault?nick=" << QueryValue{stay.nick} << "&"
      << "wtorg=" << stay.wtorg << "\" name=\"cmain\" title=\"대화\" marginwidth=\"0\" marginheight=\"0\">\n"
      << "<frame src=\"vesk.dll?Chat2?nick=" << QueryValue{stay.nick} << "&"
      << "wt=" << stay.wt << "&"
      << "wtorg=" << stay.wtorg << "&"
      << "color=" << QueryValue{stay.color} << "&"
      << "talk=" << QueryValue{stay.entry}
      << "\" name=\"cdown\" title=\"대화 입력\" marginwidth=\"0\" marginheight=\"0\">\n"
      << "</frameset>";
  };

  c << "<html lang=\"ko\"> <head>" << kFramesetHead;
  WriteStayAddress(c, stay, userListLeft);
  c << " </head>\n";
  if (userListLeft) {
    c << "<frameset cols=\"20%, 80%\" rows=\"1*\"  border=\"0\">\n";
    userListColumn();
    chatColumn();
  } else {
    c << "<frameset cols=\"80%, 20%\" rows=\"1*\"  border=\"0\">\n";
    chatColumn();
    userListColumn();
  }
  c << "</frameset>"
    << "<body bgcolor=\"#FFFFFF\" text=\"#000000\" link=\"#0000FF\" vlink=\"#800080\" alink=\"#FF0000\">\n"
    << "</body> </html>";
}

}  // namespace

// Also the message frame's answer to a new stay that finds no room.
void CRoomServer::WriteRoomFull(CRequestContext& c) {
  counters.Refused(RefusalReason::RoomFull);
  const int32_t userCount = users.Seated();
  c << "<html lang=ko> <head><title>Lorvia Pendaro</title>" << kRoomHead << " </head>\n"
    << "<body bgcolor=\"#FFFFFF\" text=\"#000000\" link=\"#0000FF\" vlink=\"#800080\" alink=\"#FF0000\">\n"
    << "<br><br><br><br><br>"
    << "<center>방안에 있는 사람의 수가 " << userCount << "명으로<br> 방의 인원 제한수 " << maxUsers
    << "명을 넘어 입장하실 수 없습니다.<br><br><br><br>"
    << "<a href=\"" << QuotedAttr{eurl} << "\" target=_top>[홈페이지]</a>"
    << "<a href=\"" << PortalChatUrl << "\" target=_top>[펜다로]</a>"
    << "</body> </html>";
}

void CRoomServer::EnterRoom(CRequestContext& c, std::string_view nick, std::string_view color, bool userListLeft,
                            std::optional<int32_t> heldKey) {
  if (DataCheck(c, nick, color) != 0) return;
  EndLeftStays();

  std::tm now = clock().LocalTime();
  Stay stay{nick, color, EntryAnnouncement(now), MinuteStamp(now), DrawEntryKey()};

  // A user who has left gave his nickname and seat back at once.
  if (users.HasNick(nick)) {
    // Each try costs the address a frame load of no stay's worth, so keys
    // cannot be guessed here either.
    const std::string& host = c.RemoteHost();
    UserEntry* held = heldKey && wrongKeyBudget.Take(AddressKey(host), clock().ElapsedMilliseconds())
                          ? users.FindStay(nick, *heldKey, host)
                          : nullptr;
    if (held == nullptr || held->status == Left || held->status == Expelled) {
      WriteRefusal(c, kDuplicateMessage, RefusalReason::NickTaken);
      return;
    }
    // The stay goes on under a new key, which only this entry's pages
    // carry: every page of the old one ends. Nothing is announced.
    held->wtorg = stay.wtorg;
    held->leaveDue = 0;
    users.Seen(*held, clock().ElapsedMinutes());
    stay.entry.clear();
    WriteFrameset(c, stay, userListLeft);
    return;
  }
  if (users.Seated() < maxUsers) {
    const std::string& host = c.RemoteHost();
    if (!tickets.Issue(nick, stay.wtorg, host, AddressKey(host), clock().ElapsedMilliseconds())) {
      WriteRefusal(c, kBusyMessage, RefusalReason::RoomFull);
      return;
    }
    WriteFrameset(c, stay, userListLeft);
  } else {
    AskStreamReaders();
    WriteRoomFull(c);
  }
}

// The frameset again, for the stay's own address: the stay as it is, or the
// entry whose key no frame has used yet; anything else has ended.
void CRoomServer::ORoom(CRequestContext& c, std::string_view nick, std::string_view wt, std::string_view wtorg,
                        std::string_view color, std::string_view left) {
  if (DataCheck(c, nick, color) != 0) return;
  Stay stay{nick, color, {}, DecimalValue(wt), DecimalValue(wtorg)};
  const std::string& host = c.RemoteHost();
  const UserEntry* user = users.FindStay(nick, stay.wtorg, host);
  if (user == nullptr || user->status == Left || user->status == Expelled) {
    if (!tickets.Holds(nick, stay.wtorg, host, clock().ElapsedMilliseconds())) {
      AnswerStayEnded(c);
      return;
    }
    stay.entry = EntryAnnouncement(clock().LocalTime());
  }
  WriteFrameset(c, stay, DecimalValue(left) != 0);
}

// The browser's proof is the key it kept of the stay, from the stay's own
// address; any other entry with a present nickname is refused as Default
// refuses it, and a nickname no stay holds is entered as Default enters it.
void CRoomServer::OTakeOver(CRequestContext& c, std::string_view nick, std::string_view color, std::string_view wtorg,
                            std::string_view left) {
  const int32_t key = DecimalValue(wtorg);  // no stay has key 0
  EnterRoom(c, nick, color, DecimalValue(left) != 0, key != 0 ? std::optional(key) : std::nullopt);
}

void CRoomServer::Default(CRequestContext& c, std::string_view nick, std::string_view color) {
  EnterRoom(c, nick, color, true);
}

void CRoomServer::Default2(CRequestContext& c, std::string_view nick, std::string_view color) {
  EnterRoom(c, nick, color, false);
}

}  // namespace vesk
