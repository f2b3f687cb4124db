// The ban list: rows 1..kRows, row 0 unused, and the cursor naming the row
// of the latest ban (0 until the first ban). A ban of an IPv6 address holds
// its whole /64, the block one user is handed.
#ifndef VESK_ROOM_BAN_LIST_H
#define VESK_ROOM_BAN_LIST_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "room/address_key.h"
#include "room/room_state.h"

namespace vesk {

class BanList {
 public:
  static constexpr int32_t kRows = kBanRows;

  // Steps the cursor on (past the last row back to row 1) and overwrites
  // the row it names.
  void Add(std::string_view nick, std::string_view host);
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

  int32_t cursor() const { return cursor_; }
  // Rows 1..kRows, in row order.
  std::span<const BanEntry> Rows() const { return {rows_.data() + 1, static_cast<size_t>(kRows)}; }

  // Every row by number, 0..kRows.
  const BanEntry& operator[](size_t row) const { return rows_[row]; }
  const BanEntry* begin() const { return rows_.data(); }
  const BanEntry* end() const { return rows_.data() + rows_.size(); }

  // The saved room's reader and writer (room/room_snapshot.cpp).
  friend class RoomStateCodec;

 private:
  std::array<BanEntry, kRows + 1> rows_{};
  std::array<std::optional<Slash64>, kRows + 1> slash64s_{};  // of each row's host
  int32_t cursor_ = 0;
};

}  // namespace vesk

#endif  // VESK_ROOM_BAN_LIST_H
