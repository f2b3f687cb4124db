// What an address is compared and counted as.
#include "base/address.h"

#include <algorithm>

namespace vesk::server {

namespace ip = boost::asio::ip;

ip::address Unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

ip::address AddressKey(const ip::address& address) {
  const ip::address plain = Unmapped(address);
  if (!plain.is_v6()) return plain;
  ip::address_v6::bytes_type bytes = plain.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes);
}

}  // namespace vesk::server
