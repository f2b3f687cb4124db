// The supervisor password window: wrong passwords counted per address and
// for the whole room.
//
// The first wrong password from an address opens a window; once the
// address has given `tries` wrong passwords within it, every attempt from
// it fails until the window ends, the right password included. The room as
// a whole takes kRoomTriesPerTries times as many within its own window;
// past that a password is checked only after a pause that doubles with
// every further wrong one (up to kLongestPause), so guessing from many
// addresses is as slow as guessing from one. A full memory of addresses
// counts an unknown address as spent rather than forgetting one.
#ifndef VESK_ROOM_PASSWORD_GUARD_H
#define VESK_ROOM_PASSWORD_GUARD_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vesk {

class PasswordGuard {
 public:
  static constexpr size_t kMostAddresses = 4096;
  static constexpr int32_t kRoomTriesPerTries = 4;
  static constexpr int64_t kFirstPause = 1000;
  static constexpr int64_t kLongestPause = 60 * 1000;

  // tries 0: no limit. Addresses are the keys of room/address_key.h.
  PasswordGuard(int32_t tries, int64_t windowMilliseconds)
      : tries_(tries), window_(windowMilliseconds) {}

  // Whether an attempt from the address at time now may be checked at all.
  bool Allows(std::string_view address, int64_t now);
  // Counts a wrong password from the address.
  void Failed(std::string_view address, int64_t now);

 private:
  struct Window {
    int64_t opened = 0;
    int32_t failures = 0;
  };
  bool Open(const Window& w, int64_t now) const { return now - w.opened < window_; }
  // Forgets the closed windows when the memory is full; false when it is
  // still full.
  bool MakeRoom(int64_t now);

  int32_t tries_;
  int64_t window_;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
  };
  std::unordered_map<std::string, Window, Hash, std::equal_to<>> windows_;
  Window room_;
  int64_t nextCheck_ = 0;  // past the room's budget: no check before this
  int64_t pause_ = 0;
};

}  // namespace vesk

#endif  // VESK_ROOM_PASSWORD_GUARD_H
