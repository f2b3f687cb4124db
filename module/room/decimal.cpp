// Reading the room's decimal numbers (entry keys, capacities, settings).
#include "room/decimal.h"

#include <algorithm>

#include "host/ascii.h"

namespace vesk {

int32_t DecimalValue(std::string_view text) {
  const LeadingNumber number = ReadLeadingNumber(text);
  int64_t value = 0;
  for (char digit : number.digits) {
    value = std::min<int64_t>(value * 10 + (digit - '0'), int64_t{INT32_MAX} + 1);
  }
  if (number.negative) value = -value;
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace vesk
