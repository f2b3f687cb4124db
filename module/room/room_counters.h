// What the room counts for the host's metrics. Bumped by handlers under the
// room lock, read by the status report without it.
#ifndef VESK_ROOM_ROOM_COUNTERS_H
#define VESK_ROOM_ROOM_COUNTERS_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "host/extension.h"

namespace vesk {

// Why an entry was refused; the order of VESK_REFUSAL_* in host/extension.h.
enum class RefusalReason : uint8_t {
  Banned = VESK_REFUSAL_BANNED,
  BadNick = VESK_REFUSAL_BAD_NICK,
  BadColor = VESK_REFUSAL_BAD_COLOR,
  NickLength = VESK_REFUSAL_NICK_LENGTH,
  TalkLength = VESK_REFUSAL_TALK_LENGTH,
  NickTaken = VESK_REFUSAL_NICK_TAKEN,
  RoomFull = VESK_REFUSAL_ROOM_FULL,
};

struct RoomCounters {
  std::atomic<uint64_t> linesPosted{0};
  std::array<std::atomic<uint64_t>, VESK_REFUSAL_REASONS> refusals{};
  // Lines dropped by flood control (room/posting.cpp).
  std::atomic<uint64_t> floodDrops{0};
  // Moderation acts by VESK_ACT_* (room/moderation_log.h).
  std::array<std::atomic<uint64_t>, VESK_ACTS> acts{};
  // Lines refused for a word of the word list (talk/chat.cpp).
  std::atomic<uint64_t> wordRefusals{0};

  void Refused(RefusalReason reason) { refusals[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed); }
};

}  // namespace vesk

#endif  // VESK_ROOM_ROOM_COUNTERS_H
