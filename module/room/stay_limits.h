// The operator's limits on stays: flood control, stays per address and the
// supervisor password window. The module is configured only at load:
// vesk-server turns its flags into the environment variables of
// host/room_facts.h before it loads the module, whose room reads them once
// at construction.
#ifndef VESK_ROOM_STAY_LIMITS_H
#define VESK_ROOM_STAY_LIMITS_H

#include <cstdint>

#include "host/room_facts.h"

namespace vesk {

struct StayLimits {
  // Users the room admits at first.
  int32_t capacity = VESK_CAPACITY_DEFAULT;
  // The lines one stay may post: floodLines at once, and floodLines more
  // over every floodSeconds after that; one address as many for each stay
  // seated from it (up to staysPerAddress). Every row a line puts into the
  // rings counts (entry and exit lines, talk, whispers, actions and the
  // helper's replies to it). 0 lines: off, the room's rate too.
  int32_t floodLines = VESK_FLOOD_LINES_DEFAULT;
  int32_t floodSeconds = VESK_FLOOD_SECONDS_DEFAULT;
  // The room's rate for lines faster than a person's pace, roomLines at
  // once and as many over every floodSeconds (room/room_rate.h); 0: off.
  int32_t roomLines = VESK_ROOM_LINES_DEFAULT;
  // Live stays one address may hold, with its stays in the host's other
  // rooms (room/address_seats.h), and entries waiting for their first
  // frame (room/entry_tickets.h); 0: no limit on stays.
  int32_t staysPerAddress = VESK_STAYS_PER_ADDRESS_DEFAULT;
  // Wrong supervisor passwords one address may give within the window;
  // after that nothing from it is checked until the window ends. The room
  // as a whole takes four times as many, then checks one a growing pause
  // from the addresses that guessed wrong (room/password_guard.h).
  // 0: no limit.
  int32_t passwordTries = VESK_PASSWORD_TRIES_DEFAULT;
  int32_t passwordWindowSeconds = VESK_PASSWORD_WINDOW_DEFAULT;

  // The defaults, with each variable that is set to a number in range
  // taking the place of its default; anything else keeps the default.
  static StayLimits FromEnvironment();
};

}  // namespace vesk

#endif  // VESK_ROOM_STAY_LIMITS_H
