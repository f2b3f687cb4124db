#include "room/address_key.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace vesk {
namespace {

// The 16 bytes of an IPv6 address that is not an IPv4 one mapped into it.
std::optional<std::array<unsigned char, 16>> IPv6Of(std::string_view host) {
  if (host.find(':') == std::string_view::npos || host.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  std::memcpy(text, host.data(), host.size());
  std::array<unsigned char, 16> bytes;
  if (inet_pton(AF_INET6, text, bytes.data()) != 1) return std::nullopt;
  constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(bytes.data(), kMapped, sizeof kMapped) == 0) return std::nullopt;
  return bytes;
}

// The address with all but its first `keep` bytes zero, as "prefix/bits".
std::string PrefixText(std::array<unsigned char, 16> bytes, size_t keep, const char* bits) {
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(keep), bytes.end(), 0);
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, bytes.data(), text, sizeof text) == nullptr) return {};
  return std::string(text) + bits;
}

}  // namespace

std::optional<Slash64> Slash64Of(std::string_view host) {
  const auto bytes = IPv6Of(host);
  if (!bytes) return std::nullopt;
  Slash64 prefix;
  std::copy_n(bytes->begin(), prefix.size(), prefix.begin());
  return prefix;
}

std::string AddressKey(std::string_view host) {
  const auto bytes = IPv6Of(host);
  if (!bytes) return std::string(host);
  std::string key = PrefixText(*bytes, 8, "/64");
  return key.empty() ? std::string(host) : key;
}

std::string SiteKey(std::string_view host) {
  const auto bytes = IPv6Of(host);
  return bytes ? PrefixText(*bytes, 6, "/48") : std::string();
}

std::optional<uint64_t> Slash64Bits(std::string_view host) {
  const std::optional<Slash64> slash64 = Slash64Of(host);
  if (!slash64) return std::nullopt;
  uint64_t bits = 0;
  std::memcpy(&bits, slash64->data(), sizeof bits);
  return bits;
}

}  // namespace vesk
