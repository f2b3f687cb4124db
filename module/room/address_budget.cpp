#include "room/address_budget.h"

#include <algorithm>
#include <iterator>

namespace vesk {

bool AddressBudget::Fits(std::string_view key, int64_t now, int32_t events, int32_t scale) const {
  if (refill_.off()) return true;
  auto found = whole_.find(key);
  if (found != whole_.end()) return refill_.Fits(found->second, now, events, scale);
  // An unknown key needs a place in the memory, which Take may free.
  if (whole_.size() >= kMostKeys &&
      std::none_of(whole_.begin(), whole_.end(), [&](const auto& entry) { return entry.second <= now; })) {
    return false;
  }
  return refill_.Fits(now, now, events, scale);
}

bool AddressBudget::Take(std::string_view key, int64_t now, int32_t events, int32_t scale) {
  if (refill_.off()) return true;
  auto found = whole_.find(key);
  if (found == whole_.end()) {
    if (whole_.size() >= kMostKeys) {
      std::erase_if(whole_, [&](const auto& entry) { return entry.second <= now; });
      if (whole_.size() >= kMostKeys) return false;
    }
    if (!refill_.Fits(now, now, events, scale)) return false;
    whole_.emplace(std::string(key), refill_.After(now, now, events, scale));
    return true;
  }
  if (!refill_.Fits(found->second, now, events, scale)) return false;
  found->second = refill_.After(found->second, now, events, scale);
  return true;
}

}  // namespace vesk
