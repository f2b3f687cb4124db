// The key a client address is counted under by the room's per-address
// limits and matched under by its bans. An IPv6 user is handed a whole /64,
// so its addresses are one key; an IPv4 address, written plain or mapped
// into IPv6, and any text that is not an address, is its own key.
//
// Bounds on many addresses at once (entry tickets, the password guard's
// memory) also count the /48 an IPv6 key lies in, its site: one network
// holds many /64s, so a /64 alone costs an attacker nothing.
#ifndef VESK_ROOM_ADDRESS_KEY_H
#define VESK_ROOM_ADDRESS_KEY_H

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// The first 64 bits of an IPv6 address.
using Slash64 = std::array<unsigned char, 8>;

// The /64 of an IPv6 address; none for any other text, an IPv4-mapped
// address included (its /64 holds every IPv4 user).
std::optional<Slash64> Slash64Of(std::string_view host);
// The same as one number, for a hashed index.
std::optional<uint64_t> Slash64Bits(std::string_view host);

// The /64 written as "PREFIX::/64" for an IPv6 address, else the text itself.
std::string AddressKey(std::string_view host);

// The /48 of an IPv6 address ("2001:db8:1::/48"); empty for IPv4 and for
// any text that is not an address.
std::string SiteKey(std::string_view host);

}  // namespace vesk

#endif  // VESK_ROOM_ADDRESS_KEY_H
