// The operator's limits on stays: flood control, stays per address and the
// supervisor password window. The module is configured only at load:
// vesk-server turns its flags into the environment variables below before
// it loads the module, whose room reads them once at construction.
#ifndef VESK_ROOM_STAY_LIMITS_H
#define VESK_ROOM_STAY_LIMITS_H

#include <cstdint>

namespace vesk {

struct StayLimits {
  // The lines one address may post: floodLines at once, and floodLines more
  // over every floodSeconds after that; every row a line puts into the
  // rings counts (entry and exit lines, talk, whispers, actions and the
  // helper's replies to it). 0 lines: off.
  int32_t floodLines = 10;
  int32_t floodSeconds = 15;
  // Live stays one address may hold; 0: no limit.
  int32_t staysPerAddress = 8;
  // Wrong supervisor passwords one address may give within the window;
  // after that every attempt from it fails until the window ends. The room
  // as a whole takes four times as many, then checks one a growing pause.
  // 0: no limit.
  int32_t passwordTries = 5;
  int32_t passwordWindowSeconds = 600;

  // The defaults, with each variable that is set to a number in range
  // taking the place of its default; anything else keeps the default.
  static StayLimits FromEnvironment();
};

inline constexpr char kFloodLinesVariable[] = "VESK_FLOOD_LINES";
inline constexpr char kFloodSecondsVariable[] = "VESK_FLOOD_SECONDS";
inline constexpr char kStaysPerAddressVariable[] = "VESK_STAYS_PER_ADDRESS";
inline constexpr char kPasswordTriesVariable[] = "VESK_PASSWORD_TRIES";
inline constexpr char kPasswordWindowVariable[] = "VESK_PASSWORD_WINDOW";

// The ranges the server's flags allow; the module holds to them too.
inline constexpr int32_t kMostFloodLines = 1000;
inline constexpr int32_t kMostFloodSeconds = 3600;
inline constexpr int32_t kMostStaysPerAddress = 70;
inline constexpr int32_t kMostPasswordTries = 1000;
inline constexpr int32_t kMostPasswordWindowSeconds = 86400;

}  // namespace vesk

#endif  // VESK_ROOM_STAY_LIMITS_H
