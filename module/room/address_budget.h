// A budget of events per address key that refills at a steady rate: at most
// `burst` events at once, and `burst` more for every `windowMilliseconds`
// after that. The room's flood control and its throttle of wrong keys.
//
// Each key keeps one number, the time at which its budget is whole again;
// a key whose budget is whole is the same as one never seen, so it is what
// goes when the memory is full. A full memory of keys that are all spending
// counts an unknown key as spent: the limit is never lifted by forgetting.
// A key may stand for several users (a scale): its budget is then that
// many budgets, as many more at once and refilled as many times as fast.
#ifndef VESK_ROOM_ADDRESS_BUDGET_H
#define VESK_ROOM_ADDRESS_BUDGET_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vesk {

// The arithmetic of one such budget on its "whole again" time.
class Refill {
 public:
  // burst 0: no limit.
  constexpr Refill(int32_t burst, int64_t windowMilliseconds)
      : burst_(burst), window_(windowMilliseconds), cost_(burst > 0 ? windowMilliseconds / burst : 0) {}

  bool off() const { return burst_ <= 0; }
  int64_t window() const { return window_; }
  // Milliseconds of budget `events` cost, for `scale` users (never nothing).
  int64_t Cost(int32_t events = 1, int32_t scale = 1) const {
    return std::max<int64_t>(1, cost_ * events / std::max(scale, 1));
  }
  // The whole time after taking; it overdraws once it is past now + window.
  int64_t After(int64_t whole, int64_t now, int32_t events = 1, int32_t scale = 1) const {
    return std::max(whole, now) + Cost(events, scale);
  }
  bool Fits(int64_t whole, int64_t now, int32_t events = 1, int32_t scale = 1) const {
    return off() || After(whole, now, events, scale) - now <= window_;
  }

 private:
  int32_t burst_;
  int64_t window_;
  int64_t cost_;  // milliseconds of budget one event costs
};

class AddressBudget {
 public:
  static constexpr size_t kMostKeys = 4096;

  // burst 0: no limit.
  AddressBudget(int32_t burst, int64_t windowMilliseconds) : refill_(burst, windowMilliseconds) {}

  // Whether Take would take `events` from the key's budget at time now.
  bool Fits(std::string_view key, int64_t now, int32_t events = 1, int32_t scale = 1) const;
  // Takes `events` from the key's budget at time now; false, taking nothing,
  // when that would overdraw it.
  bool Take(std::string_view key, int64_t now, int32_t events = 1, int32_t scale = 1);

  size_t keys() const { return whole_.size(); }

  // The saved room's reader and writer (room/room_snapshot.cpp).
  friend class RoomStateCodec;

 private:
  Refill refill_;
  // Looked up by view: a request's key is not copied to be found.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
  };
  std::unordered_map<std::string, int64_t, Hash, std::equal_to<>> whole_;  // key -> when whole
};

}  // namespace vesk

#endif  // VESK_ROOM_ADDRESS_BUDGET_H
