#include "room/address_key.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace vesk {

std::optional<Slash64> Slash64Of(std::string_view host) {
  if (host.find(':') == std::string_view::npos || host.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  std::memcpy(text, host.data(), host.size());
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, text, bytes) != 1) return std::nullopt;
  constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) return std::nullopt;
  Slash64 prefix;
  std::copy_n(bytes, prefix.size(), prefix.begin());
  return prefix;
}

std::string AddressKey(std::string_view host) {
  const std::optional<Slash64> prefix = Slash64Of(host);
  if (!prefix) return std::string(host);
  unsigned char bytes[16] = {};
  std::copy(prefix->begin(), prefix->end(), bytes);
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, bytes, text, sizeof text) == nullptr) return std::string(host);
  return std::string(text) + "/64";
}

}  // namespace vesk
