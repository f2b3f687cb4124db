// Open connections counted per client address (IPv6 per /64), so that one
// address cannot take every connection. Shared by every thread that accepts.
#ifndef VESK_SERVER_ADDRESS_LIMITS_H
#define VESK_SERVER_ADDRESS_LIMITS_H

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <functional>
#include <unordered_map>
#include <vector>

#include "base/address.h"
#include "host/mutex.h"

namespace vesk::server {

class AddressLimits {
 public:
  // At most `perAddress` connections from one address; `exempt` addresses
  // (trusted proxies, which carry many clients) are not counted.
  AddressLimits(size_t perAddress, std::vector<boost::asio::ip::address> exempt);

  // Counts one more connection from `address`; false, counting nothing,
  // when that address is at its limit. Every true is matched by a Release.
  bool Acquire(const boost::asio::ip::address& address);
  void Release(const boost::asio::ip::address& address);

  // Connections counted for `address` (for tests).
  size_t Count(const boost::asio::ip::address& address) const;

 private:
  struct Hash {
    size_t operator()(const boost::asio::ip::address& address) const;
  };
  bool Exempt(const boost::asio::ip::address& address) const;

  const size_t perAddress_;
  const std::vector<boost::asio::ip::address> exempt_;
  mutable Mutex mutex_;
  std::unordered_map<boost::asio::ip::address, size_t, Hash> open_ VESK_GUARDED_BY(mutex_);
};

}  // namespace vesk::server

#endif  // VESK_SERVER_ADDRESS_LIMITS_H
