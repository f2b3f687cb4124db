// Numbers typed or carried in addresses, read the way atoi reads them.
#ifndef VESK_ROOM_DECIMAL_H
#define VESK_ROOM_DECIMAL_H

#include <cstdint>
#include <string_view>

namespace vesk {

// The decimal number at the start of text: optional leading white space, an
// optional sign, the digits up to the first other byte; 0 without digits.
// Values beyond 32 bits stop at the nearest bound instead of overflowing.
int32_t DecimalValue(std::string_view text);

}  // namespace vesk

#endif  // VESK_ROOM_DECIMAL_H
