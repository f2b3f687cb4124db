#include "room/address_budget.h"

#include <algorithm>
#include <iterator>

namespace vesk {

bool AddressBudget::Take(std::string_view key, int64_t now, int32_t events) {
  if (burst_ <= 0) return true;
  const int64_t cost = cost_ * events;
  auto found = whole_.find(key);
  if (found == whole_.end()) {
    if (whole_.size() >= kMostKeys) {
      std::erase_if(whole_, [&](const auto& entry) { return entry.second <= now; });
      if (whole_.size() >= kMostKeys) return false;
    }
    if (cost > window_) return false;
    whole_.emplace(std::string(key), now + cost);
    return true;
  }
  const int64_t from = std::max(found->second, now);
  if (from + cost - now > window_) return false;
  found->second = from + cost;
  return true;
}

}  // namespace vesk
