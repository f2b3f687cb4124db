// The key a client address is counted under by the room's per-address
// limits. An IPv6 user is handed a whole /64, so its addresses are one key;
// an IPv4 address, and any text that is not an address, is its own key.
//
// Bounds on many addresses at once (entry tickets, the password guard's
// memory) also count the /48 an IPv6 key lies in, its site: one network
// holds many /64s, so a /64 alone costs an attacker nothing.
#ifndef VESK_ROOM_ADDRESS_KEY_H
#define VESK_ROOM_ADDRESS_KEY_H

#include <string>
#include <string_view>

namespace vesk {

std::string AddressKey(std::string_view host);

// The /48 of an IPv6 address ("2001:db8:1::/48"); empty for IPv4 and for
// any text that is not an address.
std::string SiteKey(std::string_view host);

}  // namespace vesk

#endif  // VESK_ROOM_ADDRESS_KEY_H
