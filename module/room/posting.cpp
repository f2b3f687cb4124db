// The posting operations through which every line, whisper and page action
// enters the rings. Each advances its head first and then overwrites the
// row the head names, so the head always names the newest row. Whispers
// and actions also keep the stays of their nicknames at the time of posting.
// Flood control decides which lines may post.
#include <algorithm>

#include "room/room_server.h"

namespace vesk {
namespace {

// The stay that holds the nickname now; 0 when none does. A nickname is
// held by one stay at a time.
uint64_t StayOf(UserTable& users, std::string_view nick) {
  const UserEntry* user = users.FindNick(nick);
  return user != nullptr ? user->stay : 0;
}

}  // namespace

LineEntry& CRoomServer::PostLine(std::string_view speaker, std::string_view color, std::string_view text) {
  LineEntry& row = lines.Post();
  row.speaker = speaker;
  row.color = color;
  row.text = text;
  row.seq = ++historySeq;
  row.writer.clear();
  counters.linesPosted.fetch_add(1, std::memory_order_relaxed);
  return row;
}

// The row keeps its place in the history, so the streams' ids and the
// ring's oldest place keep their meaning; an empty row is no line.
void CRoomServer::RemoveLine(size_t row) {
  LineEntry& line = lines[row];
  line.speaker.clear();
  line.text.clear();
  line.writer.clear();
  line.color = back;
  removedLines[linesRemoved % kRemovalsKept] = line.seq;
  ++linesRemoved;
}

LineEntry& CRoomServer::PostNotice(std::string_view text) { return PostLine("", back, text); }

void CRoomServer::PostWhisper(std::string_view speaker, std::string_view color, std::string_view text,
                              std::string_view target) {
  LineEntry& row = whispers.Post();
  row.speaker = speaker;
  row.color = color;
  row.text = text;
  row.target = target;
  row.counter = kWhisperLife;
  row.speakerStay = StayOf(users, speaker);
  row.targetStay = StayOf(users, target);
  row.shown = false;
  row.keptUntil = row.targetStay != 0 ? clock().ElapsedMilliseconds() + kWhisperKept : 0;
  row.seq = ++historySeq;
}

void CRoomServer::PostAction(std::string_view script, std::string_view target) {
  LineEntry& row = actions.Post();
  row.speaker = "";
  row.color = back;
  row.text = script;
  row.target = target;
  row.counter = kActionLife;
  row.targetStay = StayOf(users, target);
}

// A line must fit its stay's budget and its address's, which holds as many
// budgets as the address has stays seated (up to its limit of stays), so
// people behind one router talk as if each had an address, and no one of
// them spends another's lines. A line of a stay at a person's pace, whose
// budget has been whole for a line's worth of time, then goes; a faster one
// needs the room's rate too. Typed lines the room refuses count as spent,
// so a writer who keeps pushing into a full room stays the busiest.
CRoomServer::LineVerdict CRoomServer::TakeLine(UserEntry& stay, bool typed) {
  if (stayLines.off()) return LineVerdict::Taken;
  const int64_t now = clock().ElapsedMilliseconds();
  const int32_t mostStays = limits.staysPerAddress > 0 ? limits.staysPerAddress : UserTable::kMaxCount;
  const int32_t stays = std::clamp(users.StaysFrom(stay.addressKey), 1, mostStays);
  if (!stayLines.Fits(stay.linesWhole, now) || !lineBudget.Fits(stay.addressKey, now, 1, stays)) {
    counters.floodDrops.fetch_add(1, std::memory_order_relaxed);
    return LineVerdict::Spent;
  }
  const bool paced = now >= stay.linesWhole + stayLines.Cost();
  const int64_t whole = stayLines.After(stay.linesWhole, now);
  const bool roomTakes = paced || roomRate.Take(now, whole - now, stayLines.window());
  if (roomTakes || typed) {
    stay.linesWhole = whole;
    lineBudget.Take(stay.addressKey, now, 1, stays);
  }
  if (roomTakes) return LineVerdict::Taken;
  counters.floodDrops.fetch_add(1, std::memory_order_relaxed);
  return LineVerdict::RoomFull;
}

// A whisper that its reader has not been shown yet keeps its life, up to
// kWhisperKept, however many lines the room posts meanwhile.
void CRoomServer::TickWhispers() {
  const int64_t now = clock().ElapsedMilliseconds();
  for (LineEntry& whisper : whispers.used()) {
    if (whisper.counter > 0 && (whisper.shown || now >= whisper.keptUntil)) --whisper.counter;
  }
}

}  // namespace vesk
