// The supervisor password window: wrong passwords counted per address and
// for the whole room, and the comparison of a typed password.
//
// The first wrong password from an address opens a window; once the
// address has given `tries` wrong passwords within it, nothing from it is
// checked until the window ends, the right password included. The room as
// a whole takes kRoomTriesPerTries times as many within its own window;
// past that a password from an address that guessed wrong is checked only
// after a pause that doubles with every further wrong one (up to
// kLongestPause), so guessing from many addresses is as slow as guessing
// from one. An address that never guessed wrong in its window is checked
// at once, pause or not, so guessers elsewhere never lock the supervisor
// out. An IPv6 /48 counts as one such address once `tries` of its /64s
// guessed wrong, and a full memory counts an unknown address as one that
// guessed wrong rather than forgetting one.
//
// A password that is not checked is refused before it is compared; the
// caller tells the typist to try again. Nothing waits for a pause to end.
#ifndef VESK_ROOM_PASSWORD_GUARD_H
#define VESK_ROOM_PASSWORD_GUARD_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vesk {

// Whether typed is the password, looking at every typed byte whatever the
// others were; an empty password matches nothing.
bool SamePassword(std::string_view typed, std::string_view password);

class PasswordGuard {
 public:
  static constexpr size_t kMostAddresses = 4096;
  static constexpr int32_t kRoomTriesPerTries = 4;
  static constexpr int64_t kFirstPause = 1000;
  static constexpr int64_t kLongestPause = 60 * 1000;

  // tries 0: no limit. Hosts are counted under their keys of
  // room/address_key.h.
  PasswordGuard(int32_t tries, int64_t windowMilliseconds) : tries_(tries), window_(windowMilliseconds) {}

  // Whether a password typed from the host at time now is checked.
  bool Allows(std::string_view host, int64_t now);
  // Counts a wrong password from the host.
  void Failed(std::string_view host, int64_t now);

  // The saved room's reader and writer (room/room_snapshot.cpp).
  friend class RoomStateCodec;

 private:
  struct Window {
    int64_t opened = 0;
    int32_t failures = 0;
  };
  bool Open(const Window& w, int64_t now) const { return now - w.opened < window_; }
  // The key's open window, or null; a closed one is forgotten.
  const Window* OpenWindow(std::string_view key, int64_t now);
  // Forgets the closed windows when the memory is full; false when it is
  // still full.
  bool MakeRoom(int64_t now);
  void Count(std::string key, int64_t now);

  int32_t tries_;
  int64_t window_;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
  };
  // Address keys and /48s; their texts never meet.
  std::unordered_map<std::string, Window, Hash, std::equal_to<>> windows_;
  Window room_;
  int64_t nextCheck_ = 0;  // past the room's budget: no check before this
  int64_t pause_ = 0;
};

}  // namespace vesk

#endif  // VESK_ROOM_PASSWORD_GUARD_H
