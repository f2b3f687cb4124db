// The audit trail: every moderation act is one line in the server's log
// and one more on its counter, which the room's status reports
// (VESK_ROOM_STATUS ullActs).
#ifndef VESK_ROOM_MODERATION_LOG_H
#define VESK_ROOM_MODERATION_LOG_H

#include <cstdint>
#include <string_view>

#include "host/extension.h"
#include "host/request_context.h"
#include "host/thread_safety.h"
#include "room/room_state.h"

namespace vesk {

class CRoomServer;

// The order of VESK_ACT_* in host/extension.h.
enum class ModerationAct : uint8_t {
  Expel = VESK_ACT_EXPEL,
  Freeze = VESK_ACT_FREEZE,
  Unfreeze = VESK_ACT_UNFREEZE,
  FreezeEnded = VESK_ACT_FREEZE_ENDED,
  Ban = VESK_ACT_BAN,
  LiftBan = VESK_ACT_LIFT_BAN,
  BanEnded = VESK_ACT_BAN_ENDED,
  Trust = VESK_ACT_TRUST,
  Distrust = VESK_ACT_DISTRUST,
  RoomMaster = VESK_ACT_ROOM_MASTER,
  RevokeMaster = VESK_ACT_REVOKE_MASTER,
  Attack = VESK_ACT_ATTACK,
  ShowAddress = VESK_ACT_SHOW_ADDRESS,
  SlowMode = VESK_ACT_SLOW_MODE,
  Warn = VESK_ACT_WARN,
  Clear = VESK_ACT_CLEAR,
  Login = VESK_ACT_LOGIN,
  LoginFailed = VESK_ACT_LOGIN_FAILED,
  RemoveLine = VESK_ACT_REMOVE_LINE,
  Report = VESK_ACT_REPORT,
};

// One act, counted, and its line queued on request for the server's log:
//   moderation 2026-12-03T09:05:07: "alice" from 10.0.0.1: ban "bob" (10.0.0.2) for 60 minutes
// the room's local time, the actor's nickname and address (none for a
// measure that ended by itself: actor null), the act's words, the target's
// nickname quoted ("" for an act on none) and detail ("" for none). A
// request of null (a test's) only counts. Never give a password here.
void LogModeration(CRoomServer& room, CRequestContext* request, const UserEntry* actor, ModerationAct act,
                   std::string_view target = {}, std::string_view detail = {});
// The same for an act of someone outside the room (the site's operator),
// named `by` in place of a nickname and address.
void LogModeration(CRoomServer& room, CRequestContext* request, std::string_view by, ModerationAct act,
                   std::string_view target = {}, std::string_view detail = {});

}  // namespace vesk

#endif  // VESK_ROOM_MODERATION_LOG_H
