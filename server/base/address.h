// What an address is compared and counted as: a client's address, a
// trusted proxy's, one counted against the limits.
#ifndef VESK_SERVER_BASE_ADDRESS_H
#define VESK_SERVER_BASE_ADDRESS_H

#include <boost/asio/ip/address.hpp>

namespace vesk::server {

// An IPv4-mapped IPv6 address as the IPv4 address it carries.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& address);
// What the limits count an address under: an IPv4 address itself, an IPv6
// address its /64 (one user's share of a network).
boost::asio::ip::address AddressKey(const boost::asio::ip::address& address);

}  // namespace vesk::server

#endif  // VESK_SERVER_BASE_ADDRESS_H
