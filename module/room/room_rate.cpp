#include "room/room_rate.h"

#include <algorithm>

namespace vesk {

bool RoomRate::Take(int64_t now, int64_t spent, int64_t window) {
  if (refill_.off()) return true;
  // 1 + 15 s² lines for a stay that has spent the share s of its budget, in
  // thousandths.
  const int64_t share = window > 0 ? std::clamp<int64_t>(spent * 1000 / window, 0, 1000) : 1000;
  const int64_t weight = 1000 + (kMostWeight - 1) * share * share / 1000;
  const int64_t after = std::max(whole_, now) + refill_.Cost() * weight / 1000;
  if (after - now > refill_.window()) return false;
  whole_ = after;
  return true;
}

}  // namespace vesk
