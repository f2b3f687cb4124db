// Leaving the room: mark the stay as left, post the exit line, redirect.
//
// The row leaves the table at once, so the nickname and the seat are free
// for the next entry. The exit line counts toward the stay's lines like
// any other. Leaving sends the browser to the home page, Gopendaro to the portal's chat
// directory; everything else is the same.
//
// A live page that is closed, or left for another page, says so as it goes
// (OLeave). A reload says the same, and its page asks for the stay again a
// moment later; so the stay ends only after a short grace, and not when a
// request of the stay came meanwhile (RegisterStay forgets the leave) or a
// stream of it is open then (the reload's page, another tab of the stay).
// The streams' heartbeat is brought forward to end it on time.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "markup/escape.h"
#include "room/decimal.h"
#include "room/portal.h"
#include "room/room_server.h"

namespace vesk {
namespace {

// Longer than a reload takes to open its stream again, short enough that
// the others' lists are right within a second.
constexpr int64_t kLeaveGraceMilliseconds = 750;
// The heartbeat is woken this much after a leave comes due, never before.
constexpr int64_t kLeaveWakeSlack = 10;

void WriteRedirect(CRequestContext& c, std::string_view target) {
  c << "<HTML><HEAD><title> </title> "
    << "<script> function Detect() { location.href = \"" << ScriptUrl{target} << "\"; } </script> "
    << "</head> <body onLoad = Detect()> </body> </HTML>";
}

}  // namespace

void CRoomServer::LeaveRoom(CRequestContext& c, std::string_view nick, std::string_view wt, std::string_view color,
                            std::string_view talk, std::string_view target) {
  if (DataCheck2(c, nick, color, talk) != 0) return;

  std::string exitText = FormatTime("(퇴장:%A,%H:%M)", clock().LocalTime());
  // A stay is bound to its address as well as to its key.
  const std::string& host = c.RemoteHost();
  const int32_t key = DecimalValue(wt);
  while (UserEntry* user = users.FindStay(nick, key, host)) {
    if (TakeLines(*user)) PostLine(nick, color, exitText);
    users.Remove(*user);
  }
  WriteRedirect(c, target);
}

void CRoomServer::OLeave(CRequestContext& c, std::string_view nick, std::string_view wtorg, std::string_view color) {
  // A beacon's answer is never read.
  c.status = 204;
  if (!PassesLineChecks(c, nick, color, {})) return;
  UserEntry* user = users.FindStay(nick, DecimalValue(wtorg), c.RemoteHost());
  if (user == nullptr || user->status == Left || user->status == Expelled) return;
  user->leaveDue = clock().ElapsedMilliseconds() + kLeaveGraceMilliseconds;
  user->leaveColor.assign(color);
  leavesDue_ = std::min(leavesDue_, user->leaveDue);
  readers().StartHeartbeat([this] { BeatStreams(); });
  readers().BeatWithin(std::chrono::milliseconds(kLeaveGraceMilliseconds + kLeaveWakeSlack));
}

void CRoomServer::EndLeftStays() {
  const int64_t now = clock().ElapsedMilliseconds();
  if (now < leavesDue_) return;
  leavesDue_ = INT64_MAX;
  const std::string exitText = FormatTime("(퇴장:%A,%H:%M)", clock().LocalTime());
  for (int32_t row = 1; row <= users.count();) {
    UserEntry& user = users[static_cast<size_t>(row)];
    if (user.leaveDue == 0 || user.leaveDue > now) {
      if (user.leaveDue != 0) leavesDue_ = std::min(leavesDue_, user.leaveDue);
      ++row;
      continue;
    }
    user.leaveDue = 0;
    if (user.status == Left || user.status == Expelled || readers().Shows(user.stay)) {
      ++row;
      continue;
    }
    if (TakeLines(user)) PostLine(user.nick, user.leaveColor, exitText);
    // A reload slower than the grace registers the stay again by its key.
    tickets.Issue(user.nick, user.wtorg, user.host, user.addressKey, now);
    users.Remove(user);  // the last row moves into this one
  }
  if (leavesDue_ != INT64_MAX) {
    readers().BeatWithin(std::chrono::milliseconds(leavesDue_ - now + kLeaveWakeSlack));
  }
}

void CRoomServer::Leaving(CRequestContext& c, std::string_view nick, std::string_view wt, std::string_view color,
                          std::string_view talk) {
  LeaveRoom(c, nick, wt, color, talk, eurl);
}

void CRoomServer::Gopendaro(CRequestContext& c, std::string_view nick, std::string_view wt, std::string_view color,
                            std::string_view talk) {
  LeaveRoom(c, nick, wt, color, talk, PortalChatUrl);
}

}  // namespace vesk
