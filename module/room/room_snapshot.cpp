// The room's save and restore: the state's sections, written from the room
// under its lock and read into an image of their own first, so that a state
// refused half-way leaves the room as it was.
//
// Version 1, section by section (room/state_format.h for the field forms;
// a time is an i64 age, an i64 of INT64_MIN for none):
//   1 settings    the texts, then wmnow and maxUsers: each as loaded, then now
//   2 history     u64 the newest place in the history, u64 times cleared
//   3 lines       i32 head, then each used row: speaker, text, color, target,
//   4 whispers    i32 counter, flag shown, time keptUntil, u64 speakerStay,
//   5 actions     u64 targetStay, u64 seq
//   6 users       u64 the last stay given; count; each: nick, away text,
//                 host, i32 status, i32 key, age lastSeen in minutes,
//                 u64 stay, i32 expelledKey, flag expulsionPosted, flag
//                 flooding, time linesWhole, time frozenUntil, time lastLineAt
//   7 bans        i32 cursor; count of the rows reached; each from row 1:
//                 nick, host, setBy, time until
//   8 tickets     count; each, oldest first: nick, host, i32 key, time issued
//   9 passwords   the room's window (time opened, i32 failures), time of the
//                 next check, i64 pause; count; each: key, time opened, i32 failures
//  10 line budget count; each: key, time whole
//  11 wrong keys  the same
//  12 room rate   time whole
//  13 moderation  i32 slow mode's seconds
// Version 2 adds, at the end of the records they belong to:
//   3-5 a ring's row: writer
//   6 a user:     count; each: an ignored nick; flag lineNumbers; his last
//                 reports, oldest first: each a time
//  13 moderation  u64 lines removed, then the kept removals' places, by slot
// The state comes from the module before, through the host's memory: the
// reader keeps it from corrupting the room's memory or its tables, and the
// texts it carries are the ones that room had already checked.
#include "room/room_snapshot.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/request_context.h"
#include "room/address_key.h"
#include "room/room_server.h"
#include "room/safe_address.h"
#include "room/state_format.h"

namespace vesk {
namespace {

enum SectionTag : uint32_t {
  kSettingsSection = 1,
  kHistorySection,
  kLinesSection,
  kWhispersSection,
  kActionsSection,
  kUsersSection,
  kBansSection,
  kTicketsSection,
  kPasswordsSection,
  kLineBudgetSection,
  kWrongKeysSection,
  kRoomRateSection,
  kModerationSection,
};

constexpr size_t kHomePageText = 5;
constexpr std::string CRoomServer::*kSettingTexts[RoomSettings::kTexts] = {
    &CRoomServer::ior,  &CRoomServer::back, &CRoomServer::tback, &CRoomServer::ttcolor, &CRoomServer::tit,
    &CRoomServer::eurl, &CRoomServer::ub,   &CRoomServer::utc,   &CRoomServer::uti,     &CRoomServer::utt,
};
static_assert(kSettingTexts[kHomePageText] == &CRoomServer::eurl);

// Ages and times are kept within this of now, so that no later sum on them
// overflows; a row's "long ago" (INT64_MIN / 2) stays long ago.
constexpr int64_t kFarthest = int64_t{1} << 62;
constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();

int64_t AgeOf(int64_t time, int64_t now) {
  int64_t age = 0;
  if (__builtin_sub_overflow(now, time, &age)) age = now > time ? kFarthest : -kFarthest;
  return std::clamp(age, -kFarthest, kFarthest);
}

int64_t TimeOf(int64_t age, int64_t now) {
  int64_t time = 0;
  if (__builtin_sub_overflow(now, std::clamp(age, -kFarthest, kFarthest), &time)) {
    time = age > 0 ? std::numeric_limits<int64_t>::min() / 2 : std::numeric_limits<int64_t>::max() / 2;
  }
  return time;
}

// The moment of a save or a restore, on the room's clock.
struct Now {
  int64_t milliseconds;
  int64_t minutes;
};

// --- Writing ---

void WriteLine(StateWriter& out, const LineEntry& line, const Now& now, uint32_t version) {
  out.Text(line.speaker);
  out.Text(line.text);
  out.Text(line.color);
  out.Text(line.target);
  out.I32(line.counter);
  out.Bool(line.shown);
  out.I64(line.keptUntil == 0 ? kNoTime : AgeOf(line.keptUntil, now.milliseconds));
  out.U64(line.speakerStay);
  out.U64(line.targetStay);
  out.U64(line.seq);
  if (version >= 2) out.Text(line.writer);
}

template <class RingType>
void WriteRing(StateWriter& out, uint32_t tag, const RingType& ring, const Now& now, uint32_t version) {
  const size_t section = out.BeginSection(tag);
  out.I32(ring.head());
  for (const LineEntry& line : ring.used()) WriteLine(out, line, now, version);
  out.EndSection(section);
}

// An AddressBudget's keys and when each is whole.
template <class Keys>
void WriteBudget(StateWriter& out, uint32_t tag, const Keys& keys, const Now& now) {
  const size_t section = out.BeginSection(tag);
  uint32_t spending = 0;
  for (const auto& [key, whole] : keys) spending += whole > now.milliseconds ? 1 : 0;
  // A key whose budget is whole is as one never seen.
  out.U32(spending);
  for (const auto& [key, whole] : keys) {
    if (whole <= now.milliseconds) continue;
    out.Text(key);
    out.I64(AgeOf(whole, now.milliseconds));
  }
  out.EndSection(section);
}

// --- Reading ---

// One saved room, read whole before any of it reaches the room.
struct RoomImage {
  RoomSettings loaded, current;
  uint64_t historySeq = 0;
  uint64_t roomsCleared = 0;
  struct RingImage {
    int32_t head = -1;
    std::vector<LineEntry> rows;
  };
  RingImage lines, whispers, actions;
  struct User {
    std::string nick, awayMessage, host;
    UserStatus status = Normal;
    int32_t wtorg = 0;
    int64_t lastSeen = 0;
    uint64_t stay = 0;
    int32_t expelledKey = 0;
    bool expulsionPosted = false;
    bool flooding = false;
    int64_t linesWhole = 0;
    int64_t frozenUntil = 0;
    int64_t lastLineAt = 0;
    std::vector<std::string> ignored;
    bool lineNumbers = false;
    std::array<int64_t, kReportsPerMinute> reportsAt = UserEntry{}.reportsAt;
  };
  uint64_t lastStay = 0;
  std::vector<User> users;
  int32_t banCursor = 0;
  std::vector<BanEntry> bans;  // rows 1 and up
  struct Ticket {
    std::string nick, host;
    int32_t key = 0;
    int64_t issuedAt = 0;
  };
  std::vector<Ticket> tickets;
  struct Window {
    std::string key;
    int64_t opened = 0;
    int32_t failures = 0;
  };
  Window passwordRoom;
  int64_t nextCheck = 0;
  int64_t pause = 0;
  std::vector<Window> passwordWindows;
  std::vector<std::pair<std::string, int64_t>> lineBudget, wrongKeys;
  int64_t roomRateWhole = 0;
  int32_t slowSeconds = 0;
  uint64_t linesRemoved = 0;
  std::array<uint64_t, kRemovalsKept> removedLines{};
};

LineEntry ReadLine(StateReader& in, const Now& now, uint32_t version) {
  LineEntry line;
  line.speaker = in.Text();
  line.text = in.Text();
  line.color = in.Text();
  line.target = in.Text();
  line.counter = in.I32();
  line.shown = in.Bool();
  const int64_t kept = in.I64();
  line.keptUntil = kept == kNoTime ? 0 : TimeOf(kept, now.milliseconds);
  line.speakerStay = in.U64();
  line.targetStay = in.U64();
  line.seq = in.U64();
  if (version >= 2) line.writer = in.Text();
  return line;
}

// lowestHead: -1 for a ring that starts with no row posted.
void ReadRing(StateReader& in, uint32_t tag, int32_t rows, int32_t lowestHead, uint64_t historySeq,
              RoomImage::RingImage& ring, const Now& now, uint32_t version) {
  StateReader section = in.Section(tag);
  ring.head = section.I32();
  if (ring.head < lowestHead || ring.head >= rows)
    section.Fail("corrupt: a ring's head at " + std::to_string(ring.head));
  for (int32_t i = 0; i < rows && !section.failed(); ++i) {
    ring.rows.push_back(ReadLine(section, now, version));
    if (ring.rows.back().seq > historySeq) section.Fail("corrupt: a line after the newest");
  }
  in.Close(section);
}

void ReadBudget(StateReader& in, uint32_t tag, std::vector<std::pair<std::string, int64_t>>& keys, const Now& now) {
  StateReader section = in.Section(tag);
  const uint32_t count = section.Count(AddressBudget::kMostKeys);
  for (uint32_t i = 0; i < count && !section.failed(); ++i) {
    std::string key = section.Text();
    keys.emplace_back(std::move(key), TimeOf(section.I64(), now.milliseconds));
  }
  in.Close(section);
}

bool IsUserStatus(int32_t value) { return value >= 0 && value <= static_cast<int32_t>(Expelled); }

// A version's sections, as the version lays them out. Every section so
// far is in version 1; a later one reads its fields `if (version >= N)`.
void ReadImage(StateReader& in, uint32_t version, RoomImage& image, const Now& now) {
  {
    StateReader section = in.Section(kSettingsSection);
    for (size_t i = 0; i < RoomSettings::kTexts; ++i) {
      image.loaded.texts[i] = section.Text();
      image.current.texts[i] = section.Text();
    }
    image.loaded.wmnow = section.I32();
    image.current.wmnow = section.I32();
    image.loaded.maxUsers = section.I32();
    image.current.maxUsers = section.I32();
    in.Close(section);
  }
  {
    StateReader section = in.Section(kHistorySection);
    image.historySeq = section.U64();
    image.roomsCleared = section.U64();
    in.Close(section);
  }
  ReadRing(in, kLinesSection, LineRing::kRows, 0, image.historySeq, image.lines, now, version);
  ReadRing(in, kWhispersSection, WhisperRing::kRows, -1, image.historySeq, image.whispers, now, version);
  ReadRing(in, kActionsSection, ActionQueue::kRows, -1, image.historySeq, image.actions, now, version);
  {
    StateReader section = in.Section(kUsersSection);
    image.lastStay = section.U64();
    const uint32_t count = section.Count(UserTable::kMaxCount);
    std::unordered_set<uint64_t> stays;
    std::unordered_set<std::string> nicks;
    for (uint32_t i = 0; i < count && !section.failed(); ++i) {
      RoomImage::User& user = image.users.emplace_back();
      user.nick = section.Text();
      if (!nicks.insert(user.nick).second) section.Fail("corrupt: two rows of one nickname");
      user.awayMessage = section.Text();
      user.host = section.Text();
      const int32_t status = section.I32();
      if (!IsUserStatus(status)) section.Fail("corrupt: a user's status is " + std::to_string(status));
      user.status = static_cast<UserStatus>(status);
      user.wtorg = section.I32();
      user.lastSeen = TimeOf(section.I64(), now.minutes);
      user.stay = section.U64();
      if (user.stay == 0 || user.stay > image.lastStay || !stays.insert(user.stay).second) {
        section.Fail("corrupt: a user's stay number");
      }
      user.expelledKey = section.I32();
      user.expulsionPosted = section.Bool();
      user.flooding = section.Bool();
      user.linesWhole = TimeOf(section.I64(), now.milliseconds);
      const int64_t frozenUntil = section.I64();
      user.frozenUntil = frozenUntil == kNoTime ? 0 : TimeOf(frozenUntil, now.milliseconds);
      user.lastLineAt = TimeOf(section.I64(), now.milliseconds);
      if (version < 2) continue;
      const uint32_t ignored = section.Count(static_cast<uint32_t>(kMostIgnored));
      for (uint32_t n = 0; n < ignored && !section.failed(); ++n) user.ignored.push_back(section.Text());
      user.lineNumbers = section.Bool();
      for (int64_t& at : user.reportsAt) at = TimeOf(section.I64(), now.milliseconds);
    }
    in.Close(section);
  }
  {
    StateReader section = in.Section(kBansSection);
    image.banCursor = section.I32();
    if (image.banCursor < 0 || image.banCursor > BanList::kRows) section.Fail("corrupt: the ban list's cursor");
    const uint32_t count = section.Count(static_cast<uint32_t>(BanList::kRows));
    for (uint32_t i = 0; i < count && !section.failed(); ++i) {
      BanEntry& ban = image.bans.emplace_back();
      ban.nick = section.Text();
      ban.host = section.Text();
      ban.setBy = section.Text();
      const int64_t until = section.I64();
      ban.until = until == kNoTime ? 0 : TimeOf(until, now.milliseconds);
    }
    in.Close(section);
  }
  {
    StateReader section = in.Section(kTicketsSection);
    const uint32_t count =
        section.Count(static_cast<uint32_t>(EntryTickets::kLargestShare * EntryTickets::kAddressesToFill));
    for (uint32_t i = 0; i < count && !section.failed(); ++i) {
      RoomImage::Ticket& ticket = image.tickets.emplace_back();
      ticket.nick = section.Text();
      ticket.host = section.Text();
      ticket.key = section.I32();
      ticket.issuedAt = TimeOf(section.I64(), now.milliseconds);
    }
    in.Close(section);
  }
  {
    StateReader section = in.Section(kPasswordsSection);
    image.passwordRoom.opened = TimeOf(section.I64(), now.milliseconds);
    image.passwordRoom.failures = section.I32();
    image.nextCheck = TimeOf(section.I64(), now.milliseconds);
    image.pause = std::clamp<int64_t>(section.I64(), 0, PasswordGuard::kLongestPause);
    const uint32_t count = section.Count(PasswordGuard::kMostAddresses);
    for (uint32_t i = 0; i < count && !section.failed(); ++i) {
      RoomImage::Window& window = image.passwordWindows.emplace_back();
      window.key = section.Text();
      window.opened = TimeOf(section.I64(), now.milliseconds);
      window.failures = section.I32();
    }
    in.Close(section);
  }
  ReadBudget(in, kLineBudgetSection, image.lineBudget, now);
  ReadBudget(in, kWrongKeysSection, image.wrongKeys, now);
  {
    StateReader section = in.Section(kRoomRateSection);
    image.roomRateWhole = TimeOf(section.I64(), now.milliseconds);
    in.Close(section);
  }
  {
    StateReader section = in.Section(kModerationSection);
    const int32_t slow = section.I32();
    if (slow < 0 || slow > 300) section.Fail("corrupt: slow mode's seconds");
    image.slowSeconds = slow;
    if (version >= 2) {
      image.linesRemoved = section.U64();
      for (uint64_t& seq : image.removedLines) {
        seq = section.U64();
        if (seq > image.historySeq) section.Fail("corrupt: a removed line after the newest");
      }
    }
    in.Close(section);
  }
  if (!in.failed() && !in.atEnd()) in.Fail("corrupt: bytes after the last section");
}

// The rows; the head is the codec's to set.
template <class RingType>
void ApplyRows(RingType& ring, RoomImage::RingImage& image) {
  for (size_t row = 0; row < image.rows.size(); ++row) ring[row] = std::move(image.rows[row]);
}

}  // namespace

RoomSettings RoomStateCodec::SettingsOf(const CRoomServer& room) VESK_NO_THREAD_SAFETY_ANALYSIS {
  RoomSettings settings;
  for (size_t i = 0; i < RoomSettings::kTexts; ++i) settings.texts[i] = room.*kSettingTexts[i];
  settings.wmnow = room.wmnow;
  settings.maxUsers = room.maxUsers;
  return settings;
}

std::string RoomStateCodec::Save(CRoomServer& room, uint32_t version) {
  // A field a version added is written only in that version and later.
  const Now now{room.clock().ElapsedMilliseconds(), room.clock().ElapsedMinutes()};
  StateWriter out;
  RoomHold hold(room.roomLock);
  {
    const size_t section = out.BeginSection(kSettingsSection);
    const RoomSettings current = SettingsOf(room);
    for (size_t i = 0; i < RoomSettings::kTexts; ++i) {
      out.Text(room.loadedSettings.texts[i]);
      out.Text(current.texts[i]);
    }
    out.I32(room.loadedSettings.wmnow);
    out.I32(current.wmnow);
    out.I32(room.loadedSettings.maxUsers);
    out.I32(current.maxUsers);
    out.EndSection(section);
  }
  {
    const size_t section = out.BeginSection(kHistorySection);
    out.U64(room.historySeq);
    out.U64(room.roomsCleared);
    out.EndSection(section);
  }
  WriteRing(out, kLinesSection, room.lines, now, version);
  WriteRing(out, kWhispersSection, room.whispers, now, version);
  WriteRing(out, kActionsSection, room.actions, now, version);
  {
    const size_t section = out.BeginSection(kUsersSection);
    out.U64(room.users.lastStay_);
    out.U32(static_cast<uint32_t>(room.users.count()));
    for (const UserEntry& user : std::as_const(room.users).Listed()) {
      out.Text(user.nick);
      out.Text(user.awayMessage);
      out.Text(user.host);
      out.I32(static_cast<int32_t>(static_cast<UserStatus>(user.status)));
      out.I32(user.wtorg);
      out.I64(AgeOf(user.lastSeen, now.minutes));
      out.U64(user.stay);
      out.I32(user.expelledKey);
      out.Bool(user.expulsionPosted);
      out.Bool(user.flooding);
      out.I64(AgeOf(user.linesWhole, now.milliseconds));
      out.I64(user.frozenUntil == 0 ? kNoTime : AgeOf(user.frozenUntil, now.milliseconds));
      out.I64(AgeOf(user.lastLineAt, now.milliseconds));
      if (version < 2) continue;
      out.U32(static_cast<uint32_t>(user.ignored.size()));
      for (const std::string& nick : user.ignored) out.Text(nick);
      out.Bool(user.lineNumbers);
      for (int64_t at : user.reportsAt) out.I64(AgeOf(at, now.milliseconds));
    }
    out.EndSection(section);
  }
  {
    const size_t section = out.BeginSection(kBansSection);
    out.I32(room.bans.cursor());
    out.U32(static_cast<uint32_t>(room.bans.Rows().size()));
    for (const BanEntry& ban : room.bans.Rows()) {
      out.Text(ban.nick);
      out.Text(ban.host);
      out.Text(ban.setBy);
      out.I64(ban.until == 0 ? kNoTime : AgeOf(ban.until, now.milliseconds));
    }
    out.EndSection(section);
  }
  {
    const size_t section = out.BeginSection(kTicketsSection);
    uint32_t live = 0;
    for (const auto& ticket : room.tickets.order_) live += room.tickets.Live(ticket, now.milliseconds) ? 1 : 0;
    out.U32(live);
    for (const auto& ticket : room.tickets.order_) {
      if (!room.tickets.Live(ticket, now.milliseconds)) continue;
      out.Text(ticket.nick);
      out.Text(ticket.host);
      out.I32(ticket.key);
      out.I64(AgeOf(ticket.issuedAt, now.milliseconds));
    }
    out.EndSection(section);
  }
  {
    const size_t section = out.BeginSection(kPasswordsSection);
    out.I64(AgeOf(room.passwordGuard.room_.opened, now.milliseconds));
    out.I32(room.passwordGuard.room_.failures);
    out.I64(AgeOf(room.passwordGuard.nextCheck_, now.milliseconds));
    out.I64(room.passwordGuard.pause_);
    uint32_t open = 0;
    for (const auto& [key, window] : room.passwordGuard.windows_)
      open += room.passwordGuard.Open(window, now.milliseconds) ? 1 : 0;
    out.U32(open);
    for (const auto& [key, window] : room.passwordGuard.windows_) {
      if (!room.passwordGuard.Open(window, now.milliseconds)) continue;
      out.Text(key);
      out.I64(AgeOf(window.opened, now.milliseconds));
      out.I32(window.failures);
    }
    out.EndSection(section);
  }
  WriteBudget(out, kLineBudgetSection, room.lineBudget.whole_, now);
  WriteBudget(out, kWrongKeysSection, room.wrongKeyBudget.whole_, now);
  {
    const size_t section = out.BeginSection(kRoomRateSection);
    out.I64(AgeOf(room.roomRate.whole_, now.milliseconds));
    out.EndSection(section);
  }
  {
    const size_t section = out.BeginSection(kModerationSection);
    out.I32(room.slowSeconds);
    if (version >= 2) {
      out.U64(room.linesRemoved);
      for (uint64_t seq : room.removedLines) out.U64(seq);
    }
    out.EndSection(section);
  }
  return std::move(out).Seal(version);
}

bool RoomStateCodec::Restore(CRoomServer& room, std::string_view bytes, std::string& reason) {
  const Now now{room.clock().ElapsedMilliseconds(), room.clock().ElapsedMinutes()};
  uint32_t version = 0;
  StateReader in = StateReader::Open(bytes, kOldestRoomStateVersion, kRoomStateVersion, version);
  RoomImage image;
  if (!in.failed()) ReadImage(in, version, image, now);
  if (in.failed()) {
    reason = in.reason();
    return false;
  }

  RoomHold hold(room.roomLock);
  // A setting the new load gives as the old one did is the room's own;
  // one the operator changed since is the new load's.
  const RoomSettings loadedNow = room.loadedSettings;
  for (size_t i = 0; i < RoomSettings::kTexts; ++i) {
    if (image.loaded.texts[i] == loadedNow.texts[i]) room.*kSettingTexts[i] = std::move(image.current.texts[i]);
  }
  if (!IsSafeAddress(room.eurl)) room.eurl = loadedNow.texts[kHomePageText];
  if (image.loaded.wmnow == loadedNow.wmnow) room.wmnow = image.current.wmnow;
  if (image.loaded.maxUsers == loadedNow.maxUsers) room.maxUsers = image.current.maxUsers;

  room.historySeq = image.historySeq;
  room.roomsCleared = image.roomsCleared;
  ApplyRows(room.lines, image.lines);
  room.lines.head_ = image.lines.head;
  ApplyRows(room.whispers, image.whispers);
  room.whispers.head_ = image.whispers.head;
  ApplyRows(room.actions, image.actions);
  room.actions.head_ = image.actions.head;

  for (RoomImage::User& saved : image.users) {
    UserEntry& user = room.users.Add(saved.nick, saved.wtorg, saved.host, saved.lastSeen);
    room.users.SetStatus(user, saved.status);
    user.awayMessage = std::move(saved.awayMessage);
    user.stay = saved.stay;
    user.expelledKey = saved.expelledKey;
    user.expulsionPosted = saved.expulsionPosted;
    user.flooding = saved.flooding;
    user.linesWhole = saved.linesWhole;
    user.frozenUntil = saved.frozenUntil;
    user.lastLineAt = saved.lastLineAt;
    user.ignored = std::move(saved.ignored);
    user.lineNumbers = saved.lineNumbers;
    user.reportsAt = saved.reportsAt;
    if (!user.ignored.empty()) room.someoneIgnores = true;
  }
  room.users.lastStay_ = image.lastStay;

  room.bans = BanList();
  room.bans.rows_.resize(image.bans.size() + 1);
  for (size_t row = 1; row < room.bans.rows_.size(); ++row) {
    BanEntry& ban = room.bans.rows_[row];
    ban = std::move(image.bans[row - 1]);
    room.bans.Index(ban, +1);
    if (ban.until != 0) room.bans.nextEnd_ = std::min(room.bans.nextEnd_, ban.until);
  }
  room.bans.cursor_ = image.banCursor;

  // Issued again in their order, at their own times: the new load's limits hold.
  for (const RoomImage::Ticket& ticket : image.tickets) {
    room.tickets.Issue(ticket.nick, ticket.key, ticket.host, AddressKey(ticket.host), ticket.issuedAt);
  }

  room.passwordGuard.room_ = PasswordGuard::Window{image.passwordRoom.opened, image.passwordRoom.failures};
  room.passwordGuard.nextCheck_ = image.nextCheck;
  room.passwordGuard.pause_ = image.pause;
  room.passwordGuard.windows_.clear();
  for (RoomImage::Window& window : image.passwordWindows) {
    room.passwordGuard.windows_[std::move(window.key)] = PasswordGuard::Window{window.opened, window.failures};
  }
  room.lineBudget.whole_.clear();
  room.wrongKeyBudget.whole_.clear();
  for (auto& [key, whole] : image.lineBudget) room.lineBudget.whole_[std::move(key)] = whole;
  for (auto& [key, whole] : image.wrongKeys) room.wrongKeyBudget.whole_[std::move(key)] = whole;
  room.roomRate.whole_ = image.roomRateWhole;
  room.slowSeconds = image.slowSeconds;
  room.linesRemoved = image.linesRemoved;
  room.removedLines = image.removedLines;
  room.nextFreezeEnd = 0;  // the next request looks for ended freezes
  return true;
}

// --- The host's requests ---

DWORD CRoomServer::SaveState(EXTENSION_CONTROL_BLOCK& request) {
  const std::string_view asked = request.lpszQueryString != nullptr ? request.lpszQueryString : "";
  uint32_t version = kRoomStateVersion;
  if (!asked.empty()) {
    version = 0;
    for (char digit : asked) {
      if (digit < '0' || digit > '9' || version > kRoomStateVersion) {
        version = 0;
        break;
      }
      version = version * 10 + static_cast<uint32_t>(digit - '0');
    }
  }
  if (version < kOldestRoomStateVersion || version > kRoomStateVersion) {
    request.dwHttpStatusCode = 400;
    return HSE_STATUS_ERROR;
  }
  // Copied under the lock, handed over after it.
  std::string state = RoomStateCodec::Save(*this, version);
  DWORD size = static_cast<DWORD>(state.size());
  if (state.size() > VESK_STATE_MOST || request.ServerSupportFunction == nullptr ||
      !request.ServerSupportFunction(request.ConnID, HSE_REQ_VESK_SAVE_STATE, state.data(), &size, nullptr)) {
    request.dwHttpStatusCode = 500;
    return HSE_STATUS_ERROR;
  }
  request.dwHttpStatusCode = 200;
  return HSE_STATUS_SUCCESS;
}

DWORD CRoomServer::RestoreState(EXTENSION_CONTROL_BLOCK& request) {
  std::string reason;
  bool restored = false;
  if (request.cbAvailable != request.cbTotalBytes || (request.lpbData == nullptr && request.cbTotalBytes > 0)) {
    reason = "not handed over whole";
  } else {
    const std::string_view bytes(reinterpret_cast<const char*>(request.lpbData), request.cbTotalBytes);
    restored = RoomStateCodec::Restore(*this, bytes, reason);
  }
  if (restored) {
    request.dwHttpStatusCode = 200;
    return HSE_STATUS_SUCCESS;
  }
  std::string line = "the saved room was refused (" + reason + "): the room starts empty";
  DWORD size = static_cast<DWORD>(line.size());
  if (request.ServerSupportFunction != nullptr) {
    request.ServerSupportFunction(request.ConnID, HSE_REQ_APPEND_LOG, line.data(), &size, nullptr);
  }
  request.dwHttpStatusCode = 400;
  return HSE_STATUS_ERROR;
}

}  // namespace vesk
