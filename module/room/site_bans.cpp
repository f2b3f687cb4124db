#include "room/site_bans.h"

#include <cstring>
#include <optional>

#include "room/address_key.h"

namespace vesk {
void SiteBans::Replace(std::span<const VESK_SITE_BAN> bans, int64_t now) {
  slash64s_.clear();
  texts_.clear();
  for (const VESK_SITE_BAN& ban : bans) {
    if (ban.cbSize != sizeof ban) continue;
    const size_t length = strnlen(ban.szAddress, sizeof ban.szAddress);
    if (length == 0 || length == sizeof ban.szAddress) continue;
    std::string_view address(ban.szAddress, length);
    const int64_t until = ban.dwSecondsLeft == 0 ? kNoEnd : now + int64_t{ban.dwSecondsLeft} * 1000;
    // "PREFIX::/64" is matched as the /64 of its prefix.
    if (address.ends_with("/64")) address.remove_suffix(3);
    if (const std::optional<uint64_t> bits = Slash64Bits(address)) {
      slash64s_[*bits] = until;
    } else if (address.find('/') == std::string_view::npos) {
      texts_[std::string(address)] = until;
    }
  }
}

bool SiteBans::Has(std::string_view host, int64_t now) const {
  if (host.empty() || empty()) return false;
  if (const std::optional<uint64_t> bits = Slash64Bits(host)) {
    const auto found = slash64s_.find(*bits);
    return found != slash64s_.end() && found->second > now;
  }
  const auto found = texts_.find(host);
  return found != texts_.end() && found->second > now;
}

}  // namespace vesk
