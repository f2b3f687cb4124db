// The record kinds of the room state and the capacities of its tables.
#ifndef VESK_ROOM_ROOM_STATE_H
#define VESK_ROOM_ROOM_STATE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// The status of a user. 6 is never set by any command.
enum class UserStatus : int32_t {
  Normal = 0,
  RoomMaster = 1,  // 방장
  Supervisor = 2,  // 사이폴
  NoWhisper = 3,   // refuses whispers
  Trusted = 4,     // may post HTML
  Away = 5,
  Frozen = 7,  // muted
  Left = 8,    // removed at the next reaping
  Expelled = 9,
};
using enum UserStatus;

inline constexpr size_t kMostIgnored = 20;      // nicknames one stay ignores
inline constexpr size_t kReportsPerMinute = 3;  // reports one stay sends a minute

// One row of the message ring, the whisper ring or the page actions.
struct LineEntry {
  std::string speaker;
  std::string text;
  std::string color;
  std::string target;
  int32_t counter = 0;
  // A whisper its reader has not been shown yet does not age until
  // keptUntil (Clock::ElapsedMilliseconds), whatever else is posted; 0
  // when it has no reader to wait for.
  bool shown = false;
  int64_t keptUntil = 0;
  // The stays a whisper or action belongs to (UserEntry::stay); 0 for none.
  // A later holder of the same nickname is another stay and sees nothing.
  uint64_t speakerStay = 0;
  uint64_t targetStay = 0;
  // The line's or whisper's place in the room's history (both count), set
  // when it is posted; the event stream's ids, and the number a line is
  // removed or reported by.
  uint64_t seq = 0;
  // The nickname that typed a public line (its "/" action too); empty for
  // the room's own lines.
  std::string writer;
};

class UserTable;

// A field of a row that only the user table writes, so that the table knows
// when what the user list shows changes and when a row can next be reaped.
// Reads as T (a text as std::string_view or const std::string&).
template <class T>
class TableField {
 public:
  constexpr TableField() = default;
  constexpr operator T() const { return value_; }

 private:
  friend class UserTable;
  T value_{};
};

template <>
class TableField<std::string> {
 public:
  operator std::string_view() const { return value_; }
  operator const std::string&() const { return value_; }
  bool empty() const { return value_.empty(); }
  friend bool operator==(const TableField& field, std::string_view text) { return field.value_ == text; }

 private:
  friend class UserTable;
  std::string value_;
};

// One row of the user table. A cleared row has empty texts and zeros.
struct UserEntry {
  TableField<std::string> nick;  // UserTable::Add
  std::string awayMessage;
  std::string host;               // REMOTE_HOST of the request that added the user
  std::string addressKey;         // host as the per-address limits count it
  TableField<UserStatus> status;  // UserTable::SetStatus
  int32_t wtorg = 0;              // the entry key of the stay
  // Clock::ElapsedMinutes of the last message-frame load; UserTable::Seen.
  TableField<int64_t> lastSeen;
  // Clock::ElapsedMilliseconds of the stay's last request of its own: a
  // frame load, a post, a stream opened. An open stream's heartbeat is
  // none; a full room asks the readers of stays without one for a while.
  int64_t lastRequest = 0;
  uint64_t stay = 0;        // unique in the room's life; set when the row is added
  int32_t expelledKey = 0;  // the key the stay had when it was expelled
  bool expulsionPosted = false;
  // Flood control has dropped a line of the stay since its last line went
  // through; the helper has told it why.
  bool flooding = false;
  // Clock::ElapsedMilliseconds at which the stay's own budget of lines is
  // whole again (room/address_budget.h); long ago for a new stay.
  int64_t linesWhole = std::numeric_limits<int64_t>::min() / 2;
  // Clock::ElapsedMilliseconds at which a timed freeze ends by itself; 0
  // for a freeze until it is lifted. Read only while the row is Frozen.
  int64_t frozenUntil = 0;
  // Clock::ElapsedMilliseconds of the stay's last line that went through,
  // for the room's least interval between lines (slow mode).
  int64_t lastLineAt = std::numeric_limits<int64_t>::min() / 2;
  // A live page's leave (CRoomServer::OLeave): the moment the stay ends
  // unless it is in use again by then (Clock::ElapsedMilliseconds; 0: no
  // leave), and the colour of its exit line.
  int64_t leaveDue = 0;
  std::string leaveColor;
  // The nicknames whose lines and whispers the stay does not see (무시),
  // kMostIgnored at most; and whether its frames number their lines
  // (줄번호).
  std::vector<std::string> ignored;
  bool lineNumbers = false;
  // Clock::ElapsedMilliseconds of the stay's last kReportsPerMinute
  // reports, oldest first; long ago for none.
  std::array<int64_t, kReportsPerMinute> reportsAt = [] {
    std::array<int64_t, kReportsPerMinute> never{};
    never.fill(std::numeric_limits<int64_t>::min() / 2);
    return never;
  }();

  // Whether the stay ignores the nickname; an empty one is nobody's.
  bool Ignores(std::string_view name) const {
    if (ignored.empty() || name.empty()) return false;
    for (const std::string& nick : ignored) {
      if (nick == name) return true;
    }
    return false;
  }
  // Whether a public line is hidden from the stay: typed by, or spoken
  // under the name of, a nickname it ignores.
  bool Ignores(const LineEntry& line) const {
    return !ignored.empty() && (Ignores(line.writer) || Ignores(line.speaker));
  }

 private:
  friend class UserTable;
  void Clear() { *this = UserEntry{}; }
};

// The mark shown before a listed user's nickname ("" for Normal); null for
// a status that is not listed (6, Left, Expelled).
constexpr const char* MarkOf(UserStatus status) {
  switch (status) {
    case Normal:
      return "";
    case RoomMaster:
      return "@";
    case Supervisor:
      return "@";
    case NoWhisper:
      return "$";
    case Trusted:
      return "*";
    case Away:
      return "%";
    case Frozen:
      return "#";
    default:
      return nullptr;
  }
}

// One row of the helper's reply tables; the texts are the module's own.
struct BotRule {
  std::string_view keyword;
  std::string_view speaker;
  std::string_view color;
  std::string_view reply;
};

// One row of the ban list; every text empty when it holds no ban.
struct BanEntry {
  std::string nick;
  std::string host;
  std::string setBy;  // the supervisor's nickname
  // Clock::ElapsedMilliseconds at which the ban ends by itself; 0: never.
  int64_t until = 0;
};

inline constexpr int kLineRows = 13;     // lines 0..12 (15 allocated)
inline constexpr int kWhisperRows = 19;  // whispers 0..18 (20 allocated)
inline constexpr int kActionRows = 5;    // actions 0..4 (6 allocated)
inline constexpr size_t kLinesAllocated = 15;
inline constexpr size_t kWhispersAllocated = 20;
inline constexpr size_t kActionsAllocated = 6;
inline constexpr int kLineFirstHead = 12;       // the newest installation note
inline constexpr int32_t kWhisperLife = 20;     // message-line posts a whisper lives
inline constexpr int64_t kWhisperKept = 60000;  // ms a whisper waits for its reader at most
inline constexpr int32_t kActionLife = 1;       // an action is delivered once
inline constexpr int kMaxUserCount = 70;        // users 1..70, row 0 unused
inline constexpr int kBanRows = 1000;           // bans 1..1000, row 0 unused
inline constexpr int kKeywordRules = 27;
inline constexpr size_t kRemovalsKept = 32;  // removed lines the streams are told of
inline constexpr int kPhraseRules = 10;

// Where the phrase rules' keywords may start in a line: per byte, the
// rules whose keyword has it first and those that have it second (a
// one-byte keyword takes any second byte), as bit masks. Drawn from the
// keywords it keeps, and drawn again once a rule holds another keyword.
struct PhraseIndex {
  std::array<std::string_view, kPhraseRules> keywords{};
  bool drawn = false;
  std::array<uint16_t, 256> firstIs{};
  std::array<uint16_t, 256> secondIs{};
  uint16_t oneByte = 0;  // rules with a keyword of one byte
  uint16_t empty = 0;    // rules with an empty keyword, found anywhere
};

}  // namespace vesk

#endif  // VESK_ROOM_ROOM_STATE_H
