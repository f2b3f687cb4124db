// The supervisor password window: wrong passwords counted per address.
//
// The first wrong password from an address opens a window; once the
// address has given `tries` wrong passwords within it, every attempt from
// it fails until the window ends, the right password included.
#ifndef VESK_ROOM_PASSWORD_GUARD_H
#define VESK_ROOM_PASSWORD_GUARD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vesk {

class PasswordGuard {
 public:
  // Addresses remembered at most; past that the closed windows are
  // forgotten first, then any one.
  static constexpr size_t kMostAddresses = 4096;

  // tries 0: no limit.
  PasswordGuard(int32_t tries, int64_t windowMilliseconds)
      : tries_(tries), window_(windowMilliseconds) {}

  // Whether an attempt from the address at time now may be checked at all.
  bool Allows(std::string_view host, int64_t now);
  // Counts a wrong password from the address.
  void Failed(std::string_view host, int64_t now);

 private:
  struct Window {
    int64_t opened = 0;
    int32_t failures = 0;
  };
  bool Open(const Window& w, int64_t now) const { return now - w.opened < window_; }

  int32_t tries_;
  int64_t window_;
  std::unordered_map<std::string, Window> windows_;
};

}  // namespace vesk

#endif  // VESK_ROOM_PASSWORD_GUARD_H
