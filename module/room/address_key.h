// The key a client address is counted under by the room's per-address
// limits. An IPv6 user is handed a whole /64, so its addresses are one key;
// an IPv4 address, and any text that is not an address, is its own key.
#ifndef VESK_ROOM_ADDRESS_KEY_H
#define VESK_ROOM_ADDRESS_KEY_H

#include <string>
#include <string_view>

namespace vesk {

std::string AddressKey(std::string_view host);

}  // namespace vesk

#endif  // VESK_ROOM_ADDRESS_KEY_H
