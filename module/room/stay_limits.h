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
  // The lines one address may post: floodLines at once, and floodLines more
  // over every floodSeconds after that; every row a line puts into the
  // rings counts (entry and exit lines, talk, whispers, actions and the
  // helper's replies to it). 0 lines: off.
  int32_t floodLines = VESK_FLOOD_LINES_DEFAULT;
  int32_t floodSeconds = VESK_FLOOD_SECONDS_DEFAULT;
  // Live stays one address may hold, with its stays in the host's other
  // rooms (room/address_seats.h); 0: no limit.
  int32_t staysPerAddress = VESK_STAYS_PER_ADDRESS_DEFAULT;
  // Wrong supervisor passwords one address may give within the window;
  // after that every attempt from it fails until the window ends. The room
  // as a whole takes four times as many, then checks one a growing pause.
  // 0: no limit.
  int32_t passwordTries = VESK_PASSWORD_TRIES_DEFAULT;
  int32_t passwordWindowSeconds = VESK_PASSWORD_WINDOW_DEFAULT;

  // The defaults, with each variable that is set to a number in range
  // taking the place of its default; anything else keeps the default.
  static StayLimits FromEnvironment();
};

}  // namespace vesk

#endif  // VESK_ROOM_STAY_LIMITS_H
