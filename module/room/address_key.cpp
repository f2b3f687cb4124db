#include "room/address_key.h"

#include <arpa/inet.h>

#include <cstring>

namespace vesk {
namespace {

// The IPv6 address with all but its first `keep` bytes zero, as
// "prefix/bits"; `fallback` for anything that is not an IPv6 address.
std::string Prefix(std::string_view host, size_t keep, const char* bits, std::string fallback) {
  if (host.find(':') == std::string_view::npos || host.size() >= INET6_ADDRSTRLEN) return fallback;
  char text[INET6_ADDRSTRLEN] = {};
  std::memcpy(text, host.data(), host.size());
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, text, bytes) != 1) return fallback;
  std::memset(bytes + keep, 0, sizeof bytes - keep);
  char prefix[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, bytes, prefix, INET6_ADDRSTRLEN) == nullptr) return fallback;
  return std::string(prefix) + bits;
}

}  // namespace

std::string AddressKey(std::string_view host) { return Prefix(host, 8, "/64", std::string(host)); }

std::string SiteKey(std::string_view host) { return Prefix(host, 6, "/48", {}); }

}  // namespace vesk
