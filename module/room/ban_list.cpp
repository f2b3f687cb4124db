#include "room/ban_list.h"

#include <cstring>
#include <optional>

namespace vesk {
namespace {

// Adds step to the count under key, dropping a count that reaches 0.
template <class Map, class Key>
void Count(Map& counts, const Key& key, int step) {
  auto found = counts.find(key);
  if (found == counts.end()) {
    if (step > 0) counts.emplace(Key(key), step);
    return;
  }
  found->second += step;
  if (found->second <= 0) counts.erase(found);
}

}  // namespace

void BanList::Index(const BanEntry& ban, int step) {
  if (ban.host.empty()) return;
  if (const std::optional<uint64_t> bits = Slash64Bits(ban.host)) {
    Count(slash64s_, *bits, step);
  } else {
    Count(texts_, ban.host, step);
  }
}

void BanList::Add(std::string_view nick, std::string_view host, std::string_view setBy, int64_t until) {
  cursor_ = cursor_ + 1 > kRows ? 1 : cursor_ + 1;
  if (rows_.size() <= static_cast<size_t>(cursor_)) rows_.resize(static_cast<size_t>(cursor_) + 1);
  BanEntry& ban = rows_[cursor_];
  Index(ban, -1);
  ban.nick = nick;
  ban.host = host;
  ban.setBy = setBy;
  ban.until = until;
  Index(ban, +1);
  if (until != 0) nextEnd_ = std::min(nextEnd_, until);
}

int32_t BanList::Find(std::string_view nick) const {
  const int32_t last = std::min<int32_t>(cursor_, static_cast<int32_t>(rows_.size()) - 1);
  for (int32_t row = 1; row <= last; ++row) {
    if (rows_[row].nick == nick) return row;
  }
  return 0;
}

void BanList::LiftRow(int32_t row) {
  Index(rows_[row], -1);
  rows_[row] = BanEntry{};
  if (row == cursor_) cursor_ = cursor_ - 1 < 1 ? kRows : cursor_ - 1;
}

void BanList::Lift(std::string_view nick) {
  const int32_t row = Find(nick);
  if (row != 0) LiftRow(row);
}

bool BanList::HasHost(std::string_view host) const {
  if (host.empty() || (slash64s_.empty() && texts_.empty())) return false;
  // An IPv6 address equals a banned one only inside its /64, and no other
  // text is a /64's.
  if (const std::optional<uint64_t> bits = Slash64Bits(host)) return slash64s_.contains(*bits);
  return texts_.find(host) != texts_.end();
}

}  // namespace vesk
