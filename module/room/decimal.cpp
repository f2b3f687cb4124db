// Reading the room's decimal numbers (entry keys, capacities, settings).
#include "room/decimal.h"

#include <algorithm>

#include "host/ascii.h"

namespace vesk {

int32_t DecimalValue(std::string_view text) {
  const LeadingNumber number = ReadLeadingNumber(text);
  // Past INT32_MAX + 1 the value stays there, whatever digits follow.
  constexpr int64_t kCap = int64_t{INT32_MAX} + 1;
  int64_t value = 0;
  for (char digit : number.digits) {
    value = value * 10 + (digit - '0');
    if (value >= kCap) {
      value = kCap;
      break;
    }
  }
  if (number.negative) value = -value;
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace vesk
