// The site's ban list: the addresses the server's operator refuses in
// every room of the server, as the host hands them over whole
// (VESK_SITE_BANS_METHOD in host/extension.h). An IPv6 entry holds its
// /64, as the room's own bans do; any other entry is an address's text.
// A ban that ends by itself simply stops matching: the host hands a new
// list at its next reading, and nothing is posted for it.
#ifndef VESK_ROOM_SITE_BANS_H
#define VESK_ROOM_SITE_BANS_H

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/extension.h"

namespace vesk {

class SiteBans {
 public:
  static constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();

  // The list in place of the one before; `now` is Clock::ElapsedMilliseconds
  // of the call, from which each ban's dwSecondsLeft counts. Entries of
  // another size or without a terminated address are skipped.
  void Replace(std::span<const VESK_SITE_BAN> bans, int64_t now);
  // Whether the address, or its /64, is listed and its ban has not ended
  // at `now`; an empty address never matches.
  bool Has(std::string_view host, int64_t now) const;
  bool empty() const { return slash64s_.empty() && texts_.empty(); }
  size_t size() const { return slash64s_.size() + texts_.size(); }

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  // Each listed /64 (its 64 bits) and each other address, with the moment
  // its ban ends (kNoEnd: never).
  std::unordered_map<uint64_t, int64_t> slash64s_;
  std::unordered_map<std::string, int64_t, TextHash, std::equal_to<>> texts_;
};

}  // namespace vesk

#endif  // VESK_ROOM_SITE_BANS_H
