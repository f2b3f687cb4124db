// The room's rate of lines, on top of the budgets of each stay and address
// (room/address_budget.h, CRoomServer::TakeLine).
//
// A stay that talks at a person's pace never meets it. Its faster lines
// come out of one budget the whole room shares, `lines` at once and `lines`
// more over every window, and each costs the room more the more of its own
// budget the stay has spent with it: about one line for a stay that has
// spent little, up to sixteen for one that has spent it all. So when many
// stays post at once the room's budget runs short for the busiest first, a
// line of a stay that has spent little still finds room, and stays that
// post all their budgets allow get a sixteenth of the room's rate between
// them.
#ifndef VESK_ROOM_ROOM_RATE_H
#define VESK_ROOM_ROOM_RATE_H

#include <cstdint>
#include <limits>

#include "room/address_budget.h"

namespace vesk {

class RoomRate {
 public:
  static constexpr int64_t kMostWeight = 16;  // lines of the room's budget a line costs at most

  // lines 0: no room-wide rate.
  RoomRate(int32_t lines, int64_t windowMilliseconds) : refill_(lines, windowMilliseconds) {}

  // Takes a line at now of a stay whose own budget holds `window`
  // milliseconds, `spent` of them spent with this line; false, taking
  // nothing, when the room's budget has not that much left.
  bool Take(int64_t now, int64_t spent, int64_t window);

  // The saved room's reader and writer (room/room_snapshot.cpp).
  friend class RoomStateCodec;

 private:
  Refill refill_;
  int64_t whole_ = std::numeric_limits<int64_t>::min() / 2;  // when the room's budget is whole
};

}  // namespace vesk

#endif  // VESK_ROOM_ROOM_RATE_H
