// The audit trail's lines and counters (room/moderation_log.h).
#include "room/moderation_log.h"

#include <iterator>
#include <string>

#include "room/room_server.h"

namespace vesk {
namespace {

// The words of each act in its line, by VESK_ACT_*.
constexpr std::string_view kActWords[] = {
    "expel",
    "freeze",
    "unfreeze",
    "freeze",
    "ban",
    "lift ban",
    "ban",
    "trust",
    "distrust",
    "room master",
    "revoke room master",
    "attack",
    "show address",
    "slow mode",
    "warn",
    "clear",
    "supervisor login",
    "supervisor login refused",
    "remove line",
    "report",
};
static_assert(std::size(kActWords) == VESK_ACTS);

}  // namespace

namespace {

void Log(CRoomServer& room, CRequestContext* request, const UserEntry* actor, std::string_view by, ModerationAct act,
         std::string_view target, std::string_view detail) {
  const size_t index = static_cast<size_t>(act);
  room.counters.acts[index].fetch_add(1, std::memory_order_relaxed);
  if (request == nullptr) return;
  std::string line = "moderation ";
  line.append(FormatTime("%Y-%m-%dT%H:%M:%S", room.clock().LocalTime())).append(": ");
  if (actor != nullptr) {
    line.append("\"").append(std::string_view(actor->nick)).append("\" from ").append(actor->host).append(": ");
  } else if (!by.empty()) {
    line.append(by).append(": ");
  }
  line.append(kActWords[index]);
  if (!target.empty()) line.append(" \"").append(target).append("\"");
  if (!detail.empty()) line.append(" ").append(detail);
  request->QueueLogLine(std::move(line));
}

}  // namespace

void LogModeration(CRoomServer& room, CRequestContext* request, const UserEntry* actor, ModerationAct act,
                   std::string_view target, std::string_view detail) {
  Log(room, request, actor, {}, act, target, detail);
}

void LogModeration(CRoomServer& room, CRequestContext* request, std::string_view by, ModerationAct act,
                   std::string_view target, std::string_view detail) {
  Log(room, request, nullptr, by, act, target, detail);
}

}  // namespace vesk
