// The entry key of a stay: drawn from the operating system's random source,
// uniformly in 1..kMostEntryKey, so that no one can guess another's key.
#ifndef VESK_ROOM_ENTRY_KEY_H
#define VESK_ROOM_ENTRY_KEY_H

#include <cstdint>

namespace vesk {

inline constexpr int32_t kMostEntryKey = 2147483647;

// Never 0, which is what expulsion leaves in a row.
int32_t DrawEntryKey();

}  // namespace vesk

#endif  // VESK_ROOM_ENTRY_KEY_H
