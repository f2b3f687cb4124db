// The room's state saved for the next loaded module and restored from the
// last one (host/extension.h, VESK_SAVE_METHOD and VESK_RESTORE_METHOD), in
// the format of room/state_format.h.
//
// Everything a user would notice is carried: the rows with their keys,
// addresses, marks, away texts and idle times; the three rings with their
// heads and the lines' places in the history (a live page's Last-Event-ID
// keeps naming the same line); the ban list; the settings and the title;
// the budgets of lines, wrong keys and passwords; the live entry tickets.
// Not carried: the open event streams (they reconnect and replay from
// their last id), the counters of the host's metrics, the password (always
// the settings file's) and whatever is drawn from the state.
//
// Times are carried as ages at the moment of the save, on the clock of
// room/clock.h: the next module's clock need not count from the same
// origin (a test's clock, another process), and a handover's pause then
// neither ages a stay nor refills a budget.
//
// A module reads its own version and the one before, and writes either:
// an upgrade reads the old module's state, and a rollback is given the
// state in the version it reads. A field added by a version is read only
// from states of that version on, and left at its default before.
#ifndef VESK_ROOM_ROOM_SNAPSHOT_H
#define VESK_ROOM_ROOM_SNAPSHOT_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/thread_safety.h"

namespace vesk {

class CRoomServer;

inline constexpr uint32_t kRoomStateVersion = 2;
// None came before the first.
inline constexpr uint32_t kOldestRoomStateVersion = kRoomStateVersion > 1 ? kRoomStateVersion - 1 : 1;

// The room's settings but the password: its texts in the order of
// kSettingTexts (room/room_snapshot.cpp), the whisper threshold and the
// room's capacity.
struct RoomSettings {
  static constexpr size_t kTexts = 10;
  std::array<std::string, kTexts> texts;
  int32_t wmnow = 0;
  int32_t maxUsers = 0;
};

class RoomStateCodec {
 public:
  // The room's settings now.
  static RoomSettings SettingsOf(const CRoomServer& room);
  // The room's state in `version` (kOldestRoomStateVersion to
  // kRoomStateVersion), with times as ages at the clock's now. Takes the
  // room's lock.
  static std::string Save(CRoomServer& room, uint32_t version);
  // Takes the state in place of the room's; false, changing nothing and
  // with `reason` set, when it is refused. Reads it whole before it takes
  // the room's lock. REQUIRES: the room has served no request.
  static bool Restore(CRoomServer& room, std::string_view bytes, std::string& reason);
};

inline RoomSettings SettingsOf(const CRoomServer& room) { return RoomStateCodec::SettingsOf(room); }

}  // namespace vesk

#endif  // VESK_ROOM_ROOM_SNAPSHOT_H
