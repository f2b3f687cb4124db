// The ban list: rows 1..kRows, row 0 unused, and the cursor naming the row
// of the latest ban (0 until the first ban). A ban of an IPv6 address holds
// its whole /64, the block one user is handed. A ban may end by itself
// (BanEntry::until); LiftEnded lifts the ended ones when the room is next
// asked. Rows are allocated as bans first reach them, and the banned
// addresses are indexed, so the check every request makes costs the same
// for one ban as for a thousand.
#ifndef VESK_ROOM_BAN_LIST_H
#define VESK_ROOM_BAN_LIST_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "room/address_key.h"
#include "room/room_state.h"

namespace vesk {

class BanList {
 public:
  static constexpr int32_t kRows = kBanRows;
  static constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();

  BanList() : rows_(1) {}

  // Steps the cursor on (past the last row back to row 1) and overwrites
  // the row it names. until: Clock::ElapsedMilliseconds at which the ban
  // ends; 0 for never.
  void Add(std::string_view nick, std::string_view host, std::string_view setBy = {}, int64_t until = 0);
  // The first row among 1..cursor() holding the nickname; 0 when none.
  // Rows above the cursor are not searched.
  int32_t Find(std::string_view nick) const;
  // Empties the row Find answers. Only a lift of the row at the cursor
  // steps the cursor back; any other row is left empty and the cursor
  // stays, so the next ban never overwrites a row that still holds one.
  void Lift(std::string_view nick);
  // Whether any row holds a ban on the address, or on another of its /64;
  // an empty address never matches.
  bool HasHost(std::string_view host) const;
  // No ban was ever added.
  bool NeverUsed() const { return cursor_ < 1; }

  // Lifts, as Lift would, every ban that ends at or before now, in row
  // order; ended(const BanEntry&) sees each just before it goes. Costs one
  // comparison while no ban has ended.
  template <class Ended>
  void LiftEnded(int64_t now, Ended&& ended) {
    if (now < nextEnd_) return;
    int64_t next = kNoEnd;
    for (int32_t row = 1; row < static_cast<int32_t>(rows_.size()); ++row) {
      const BanEntry& ban = rows_[row];
      if (ban.until == 0) continue;
      if (ban.until > now) {
        next = std::min(next, ban.until);
        continue;
      }
      ended(ban);
      LiftRow(row);
    }
    nextEnd_ = next;
  }

  // No ban ends before this; kNoEnd while none ends by itself.
  int64_t nextEnd() const { return nextEnd_; }

  int32_t cursor() const { return cursor_; }
  // The rows a ban has reached, 1 and up, in row order.
  std::span<const BanEntry> Rows() const { return {rows_.data() + 1, rows_.size() - 1}; }

  // Every row by number, 0..kRows; a row no ban has reached is empty.
  const BanEntry& operator[](size_t row) const { return row < rows_.size() ? rows_[row] : kEmpty; }
  const BanEntry* begin() const { return rows_.data(); }
  const BanEntry* end() const { return rows_.data() + rows_.size(); }

  // The saved room's reader and writer (room/room_snapshot.cpp).
  friend class RoomStateCodec;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  static inline const BanEntry kEmpty{};

  void LiftRow(int32_t row);
  // The row's address in the index, or out of it.
  void Index(const BanEntry& ban, int step);

  std::vector<BanEntry> rows_;  // row 0 and the rows bans reached
  int32_t cursor_ = 0;
  // How many rows hold each banned /64 (its 64 bits) and each other
  // banned address text.
  std::unordered_map<uint64_t, int32_t> slash64s_;
  std::unordered_map<std::string, int32_t, TextHash, std::equal_to<>> texts_;
  // No ban ends before this.
  int64_t nextEnd_ = kNoEnd;
};

}  // namespace vesk

#endif  // VESK_ROOM_BAN_LIST_H
