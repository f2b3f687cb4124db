// A room for the talk tests: users who type lines through the Chat command,
// and what each step added to the rings, written as short strings.
#ifndef VESK_TESTS_TALK_FIXTURE_H
#define VESK_TESTS_TALK_FIXTURE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "room_fixture.h"

namespace vesk::testing {

// Every byte but ASCII letters and digits as %XX, as a browser sends it.
inline std::string Encode(std::string_view text) {
  std::string out;
  for (unsigned char b : text) {
    bool plain = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    if (plain) {
      out += static_cast<char>(b);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", b);
      out += escape;
    }
  }
  return out;
}

class TalkTest : public RoomTest {
 protected:
  // A user's stay as Chat sees it: nick, entry key, address.
  struct Stay {
    std::string nick;
    int32_t key;
    std::string host;
  };

  static Stay StayOf(const UserEntry& user) { return {user.nick, user.wtorg, user.host}; }

  Response Say(const Stay& who, std::string_view talk, std::string_view color = "blue") {
    return Get("Chat?nick=" + Encode(who.nick) + "&wt=1&wtorg=" + std::to_string(who.key) + "&color=" + Encode(color) +
                   "&talk=" + Encode(talk),
               who.host);
  }
  Response Say(const UserEntry& user, std::string_view talk) { return Say(StayOf(user), talk); }

  // The heads at one moment; the lists below give what was added since.
  struct Mark {
    int32_t line, whisper, action;
  };
  Mark MarkRings() const { return {room->lines.head(), room->whispers.head(), room->actions.head()}; }

  // "speaker|text", oldest first.
  std::vector<std::string> LinesSince(const Mark& mark) const {
    std::vector<std::string> out;
    for (int32_t row : RowsSince(mark.line, room->lines.head(), kLineRows)) {
      const LineEntry& line = room->lines[row];
      out.push_back(line.speaker + "|" + line.text);
    }
    return out;
  }
  // "sender>target|text"
  std::vector<std::string> WhispersSince(const Mark& mark) const {
    std::vector<std::string> out;
    for (int32_t row : RowsSince(mark.whisper, room->whispers.head(), kWhisperRows)) {
      const LineEntry& whisper = room->whispers[row];
      out.push_back(whisper.speaker + ">" + whisper.target + "|" + whisper.text);
    }
    return out;
  }
  // "target|script"
  std::vector<std::string> ActionsSince(const Mark& mark) const {
    std::vector<std::string> out;
    for (int32_t row : RowsSince(mark.action, room->actions.head(), kActionRows)) {
      const LineEntry& action = room->actions[row];
      out.push_back(action.target + "|" + action.text);
    }
    return out;
  }

 private:
  // Rows written after `from` up to `to` (fewer than a full turn of the ring;
  // a ring that never reaches `to` gives one full turn, for the test to fail).
  static std::vector<int32_t> RowsSince(int32_t from, int32_t to, int rows) {
    std::vector<int32_t> out;
    if (from < 0) from = rows - 1;
    if (to < 0) return out;
    for (int32_t row = from; row != to && out.size() < static_cast<size_t>(rows);) {
      row = (row + 1) % rows;
      out.push_back(row);
    }
    return out;
  }
};

}  // namespace vesk::testing

#endif  // VESK_TESTS_TALK_FIXTURE_H
