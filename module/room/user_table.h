// The user table: rows 1..count() are the listed users, row 0 is unused.
//
// The lookups differ on purpose: a stay is a nickname with its entry key
// and the address it was registered from; the rows of a nickname match on
// the nickname alone. Where several rows match, the highest one is the one
// a single lookup answers.
#ifndef VESK_ROOM_USER_TABLE_H
#define VESK_ROOM_USER_TABLE_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "room/room_state.h"

namespace vesk {

class UserTable {
 public:
  static constexpr int32_t kMaxCount = kMaxUserCount;
  // A row not seen for more minutes than this is reaped.
  static constexpr int64_t kIdleMinutes = 1;

  int32_t count() const { return count_; }

  // The listed rows, 1..count(), in row order.
  std::span<UserEntry> Listed() { return {rows_.data() + 1, static_cast<size_t>(count_)}; }
  std::span<const UserEntry> Listed() const { return {rows_.data() + 1, static_cast<size_t>(count_)}; }

  // Calls visit(UserEntry&) on every listed row of the nickname, in row order.
  template <class Visit>
  void ForEachRowOf(std::string_view nick, Visit&& visit) {
    for (UserEntry& user : Listed()) {
      if (user.nick == nick) visit(user);
    }
  }
  // Calls visit(UserEntry&) on every listed row of the stay, in row order.
  template <class Visit>
  void ForEachStay(std::string_view nick, int32_t key, std::string_view host, Visit&& visit) {
    for (UserEntry& user : Listed()) {
      if (IsStay(user, nick, key, host)) visit(user);
    }
  }

  // The highest row of the stay, or null.
  UserEntry* FindStay(std::string_view nick, int32_t key, std::string_view host);
  // The highest row of a stay that was expelled: the key it had before
  // expulsion took it away, or null.
  UserEntry* FindExpelledStay(std::string_view nick, int32_t key, std::string_view host);
  // The highest row of the nickname, or null.
  UserEntry* FindNick(std::string_view nick);
  // The rows that take a seat: neither left nor expelled. The room's
  // capacity and the counts users read are these.
  int32_t Seated() const;
  // The seated rows from the address key (room/address_key.h).
  int32_t StaysFrom(std::string_view addressKey) const;
  // Whether a row that has not left holds the nickname.
  bool HasNick(std::string_view nick) const;

  // Whether a newcomer has a row: a free one, or one that takes no seat.
  bool HasRoom() const;
  // Adds a row for a newcomer, with a stay number never given before. A
  // full table gives him the unseated row seen longest ago (of those, the
  // oldest stay), so an expelled or left row never costs a present user his
  // seat; only a table whose every row is seated gives its last row (the
  // registration asks HasRoom first). Nothing of a row's former user passes on.
  UserEntry& Add(std::string_view nick, int32_t key, std::string_view host, int64_t now);
  // Removes one listed row at once, as Reap would.
  void Remove(UserEntry& user);
  // The only writers of a row's status and of the minute it was last seen.
  void SetStatus(UserEntry& user, UserStatus status);
  void Seen(UserEntry& user, int64_t minute);

  // Moves whenever a listed row's nickname or status, or the number of
  // listed rows, may have changed: what the user list shows of the table.
  uint64_t listRevision() const { return listRevision_; }

  // Removes the rows that are idle at minute now, have left or hold no
  // nickname. Removing a row moves the last row into it; the moved row is
  // examined again before the scan goes on. idle(const UserEntry&) sees
  // each row that goes for idleness alone, just before it goes. The scan
  // is skipped while no row can go: none has left or come without a
  // nickname since the last scan, and none was seen before now - kIdleMinutes.
  template <class Idle>
  void Reap(int64_t now, Idle&& idle) {
    if (!mayHaveGone_ && oldestSeen_ >= now - kIdleMinutes) return;
    int64_t oldestKept = kNeverSeen;
    for (int32_t row = 1; row <= count_;) {
      UserEntry& user = rows_[row];
      const bool gone = user.status == UserStatus::Left || user.nick.empty();
      const bool stale = now - user.lastSeen > kIdleMinutes;
      if (!gone && !stale) {
        oldestKept = std::min<int64_t>(oldestKept, user.lastSeen);
        ++row;
        continue;
      }
      if (!gone) idle(std::as_const(user));
      Remove(user);
    }
    oldestSeen_ = oldestKept;
    mayHaveGone_ = false;
  }
  void Reap(int64_t now) {
    Reap(now, [](const UserEntry&) {});
  }

  // Every row by number, 0..kMaxCount, listed or not.
  UserEntry& operator[](size_t row) { return rows_[row]; }
  const UserEntry& operator[](size_t row) const { return rows_[row]; }

  // The saved room's reader and writer (room/room_snapshot.cpp).
  friend class RoomStateCodec;

 private:
  static bool TakesSeat(const UserEntry& u) { return u.status != UserStatus::Left && u.status != UserStatus::Expelled; }
  // The unseated row seen longest ago, the oldest stay among equals; 0 when
  // every listed row is seated.
  int32_t OldestUnseated() const;
  // Nicknames sorted by their length and first two bytes: a nickname whose
  // sort no listed row has is looked for in no row.
  static constexpr size_t kNickSorts = 256;
  static size_t NickSort(std::string_view nick) {
    const auto byte = [&](size_t i) -> size_t { return i < nick.size() ? static_cast<unsigned char>(nick[i]) : 0; };
    return (nick.size() * 37 + byte(0) * 7 + byte(1)) % kNickSorts;
  }
  bool MayHold(std::string_view nick) const { return nickSorts_[NickSort(nick)] != 0; }

  static bool IsStay(const UserEntry& u, std::string_view nick, int32_t key, std::string_view host) {
    return u.wtorg == key && u.nick == nick && u.host == host;  // the key tells most rows apart
  }

  static constexpr int64_t kNeverSeen = INT64_MAX;

  std::array<UserEntry, kMaxCount + 1> rows_{};
  int32_t count_ = 0;
  uint64_t lastStay_ = 0;
  uint64_t listRevision_ = 0;
  std::array<uint8_t, kNickSorts> nickSorts_{};  // listed rows of each sort
  // For Reap: no listed row was seen before this minute, and whether a row
  // may have left or come without a nickname since the last scan.
  int64_t oldestSeen_ = kNeverSeen;
  bool mayHaveGone_ = false;
};

}  // namespace vesk

#endif  // VESK_ROOM_USER_TABLE_H
