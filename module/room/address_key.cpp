#include "room/address_key.h"

#include <arpa/inet.h>

#include <cstring>

namespace vesk {

std::string AddressKey(std::string_view host) {
  if (host.find(':') == std::string_view::npos || host.size() >= INET6_ADDRSTRLEN) {
    return std::string(host);
  }
  char text[INET6_ADDRSTRLEN] = {};
  std::memcpy(text, host.data(), host.size());
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, text, bytes) != 1) return std::string(host);
  std::memset(bytes + 8, 0, 8);
  char prefix[INET6_ADDRSTRLEN + 4];
  if (inet_ntop(AF_INET6, bytes, prefix, INET6_ADDRSTRLEN) == nullptr) return std::string(host);
  return std::string(prefix) + "/64";
}

}  // namespace vesk
