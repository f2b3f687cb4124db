// The site operator's requests of host/extension.h: the site's ban list
// handed to the room, the room's users for the operator's page, and the
// operator's act on one stay, taken without entering the room. Each act
// follows the rules the supervisor's own has (never on the supervisor) and
// posts the room's usual line, with the operator as the actor.
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "room/address_key.h"
#include "room/clock.h"
#include "room/moderation_log.h"
#include "room/room_server.h"
#include "talk/talk_line.h"

namespace vesk {
namespace {

// The actor the room's lines name for the site's operator.
constexpr std::string_view kOperator = "운영자";
// The actor of its acts in the log.
constexpr std::string_view kSiteOperator = "site operator";
constexpr int64_t kMinute = 60 * 1000;  // in Clock::ElapsedMilliseconds
constexpr DWORD kLongestMinutes = 28 * 24 * 60;

DWORD Answer(EXTENSION_CONTROL_BLOCK& request, DWORD status) {
  request.dwHttpStatusCode = status;
  return status == 200 ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
}

// "3일", "2시간", "10분": the duration as the room's commands write it.
std::string DurationWord(DWORD minutes) {
  if (minutes % (24 * 60) == 0) return std::to_string(minutes / (24 * 60)) + "일";
  if (minutes % 60 == 0) return std::to_string(minutes / 60) + "시간";
  return std::to_string(minutes) + "분";
}

// Copies text into a fixed field, cut short to leave its zero.
template <size_t N>
void CopyField(char (&field)[N], std::string_view text) {
  const size_t length = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

}  // namespace

DWORD CRoomServer::TakeSiteBans(EXTENSION_CONTROL_BLOCK& request) {
  const size_t bytes = request.cbTotalBytes;
  if (bytes % sizeof(VESK_SITE_BAN) != 0 || request.cbAvailable != bytes || (bytes > 0 && request.lpbData == nullptr) ||
      bytes / sizeof(VESK_SITE_BAN) > VESK_SITE_BANS_MOST) {
    return Answer(request, 400);
  }
  // Copied out first: the host's bytes need not be aligned for the struct.
  std::vector<VESK_SITE_BAN> list(bytes / sizeof(VESK_SITE_BAN));
  if (bytes > 0) std::memcpy(list.data(), request.lpbData, bytes);
  CRequestContext c(request);
  {
    RoomHold hold(roomLock);
    const int64_t now = clock().ElapsedMilliseconds();
    siteBans.Replace(list, now);
    // A stay from a listed address ends now, as an expelled one does: its
    // pages and stream show the expulsion, and it cannot be taken up
    // again. The supervisor's own too: the site's operator ranks above
    // every room's.
    for (UserEntry& user : users.Listed()) {
      if (user.status == Left || user.status == Expelled || !siteBans.Has(user.host, now)) continue;
      users.SetStatus(user, Expelled);
      if (user.wtorg != 0) user.expelledKey = user.wtorg;
      user.wtorg = 0;
      user.expulsionPosted = false;
      PostNotice(Fill("<font color=red># %s님이 사이트에서 접속금지되어 퇴장되었습니다.</font>", {user.nick}));
      LogModeration(*this, &c, kSiteOperator, ModerationAct::Expel, user.nick,
                    Fill("(%s): the address is on the site's ban list", {user.host}));
    }
    PublishChanges();
  }
  DeliverChanges();
  c.SendLogLines();
  return Answer(request, 200);
}

DWORD CRoomServer::ReportUsers(EXTENSION_CONTROL_BLOCK& request) {
  std::vector<VESK_ROOM_USER> report;
  {
    RoomHold hold(roomLock);
    const int64_t now = clock().ElapsedMilliseconds();
    report.reserve(users.Listed().size());
    for (const UserEntry& user : users.Listed()) {
      const UserStatus status = user.status;
      const char* mark = MarkOf(status);
      if (mark == nullptr) continue;  // left or expelled: not listed
      VESK_ROOM_USER& row = report.emplace_back();
      row.cbSize = sizeof row;
      row.dwStatus = static_cast<DWORD>(status);
      const int64_t idle = user.lastRequest > 0 && now > user.lastRequest ? (now - user.lastRequest) / 1000 : 0;
      row.dwIdleSeconds = static_cast<DWORD>(std::min<int64_t>(idle, UINT32_MAX));
      row.ullStay = user.stay;
      CopyField(row.szNick, user.nick);
      CopyField(row.szMark, mark);
      CopyField(row.szAddress, AddressKey(user.host));
    }
  }
  DWORD size = static_cast<DWORD>(report.size() * sizeof(VESK_ROOM_USER));
  if (request.ServerSupportFunction == nullptr ||
      !request.ServerSupportFunction(request.ConnID, HSE_REQ_VESK_REPORT_USERS, report.data(), &size, nullptr)) {
    return Answer(request, 500);
  }
  return Answer(request, 200);
}

DWORD CRoomServer::OperatorAct(EXTENSION_CONTROL_BLOCK& request) {
  VESK_OPERATOR_ACT act{};
  if (request.cbTotalBytes != sizeof act || request.cbAvailable != sizeof act || request.lpbData == nullptr) {
    return Answer(request, 400);
  }
  std::memcpy(&act, request.lpbData, sizeof act);
  const size_t nickLength = strnlen(act.szNick, sizeof act.szNick);
  if (act.cbSize != sizeof act || nickLength == sizeof act.szNick || act.dwMinutes > kLongestMinutes ||
      (act.dwAct == VESK_OPERATOR_EXPEL && act.dwMinutes != 0) ||
      (act.dwAct != VESK_OPERATOR_EXPEL && act.dwAct != VESK_OPERATOR_FREEZE && act.dwAct != VESK_OPERATOR_BAN)) {
    return Answer(request, 400);
  }
  const std::string_view nick(act.szNick, nickLength);
  CRequestContext c(request);
  DWORD status = 200;
  {
    RoomHold hold(roomLock);
    CatchUp(c);
    UserEntry* target = nullptr;
    for (UserEntry& user : users.Listed()) {
      if (user.stay == act.ullStay && user.nick == nick && MarkOf(user.status) != nullptr) target = &user;
    }
    if (target == nullptr) {
      status = 404;
    } else if (target->status == Supervisor) {
      status = 403;
    } else {
      const int64_t now = clock().ElapsedMilliseconds();
      const std::string minutes = std::to_string(act.dwMinutes);
      ModerationAct done = ModerationAct::Expel;
      std::string detail;
      if (act.dwAct == VESK_OPERATOR_EXPEL) {
        users.SetStatus(*target, Expelled);
        if (target->wtorg != 0) target->expelledKey = target->wtorg;
        target->wtorg = 0;
        target->expulsionPosted = false;
        PostNotice(Fill("<font color=red># %s님이 %s님을 강제로 퇴장시켰습니다.</font>", {kOperator, nick}));

      } else if (act.dwAct == VESK_OPERATOR_FREEZE) {
        users.SetStatus(*target, Frozen);
        target->frozenUntil = act.dwMinutes == 0 ? 0 : now + act.dwMinutes * kMinute;
        if (act.dwMinutes == 0) {
          PostNotice(Fill("<font color=red># %s님이 %s님을 냉동시켰습니다.(방장에게 귓속말만 가능)</font>",
                          {kOperator, nick}));
          done = ModerationAct::Freeze;
        } else {
          nextFreezeEnd = std::min(nextFreezeEnd, target->frozenUntil);
          PostNotice(Fill("<font color=red># %s님이 %s님을 %s 동안 냉동시켰습니다.(방장에게 귓속말만 가능)</font>",
                          {kOperator, nick, DurationWord(act.dwMinutes)}));
          done = ModerationAct::Freeze;
          detail = Fill("for %s minutes", {minutes});
        }
      } else {
        bans.Add(nick, target->host, kOperator, act.dwMinutes == 0 ? 0 : now + act.dwMinutes * kMinute);
        users.SetStatus(*target, Left);
        if (act.dwMinutes == 0) {
          PostNotice(Fill("<font color=red># %s가 %s을 접속금지했습니다.</font>", {kOperator, nick}));
          done = ModerationAct::Ban;
          detail = Fill("(%s)", {target->host});
        } else {
          PostNotice(Fill("<font color=red># %s가 %s을 %s 동안 접속금지했습니다.</font>",
                          {kOperator, nick, DurationWord(act.dwMinutes)}));
          done = ModerationAct::Ban;
          detail = Fill("(%s) for %s minutes", {target->host, minutes});
        }
      }
      LogModeration(*this, &c, kSiteOperator, done, nick, detail);
    }
    PublishChanges();
  }
  DeliverChanges();
  c.SendLogLines();
  return Answer(request, status);
}

}  // namespace vesk
