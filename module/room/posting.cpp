// The posting operations through which every line, whisper and page action
// enters the rings. Each advances its head first and then overwrites the
// row the head names, so the head always names the newest row. Whispers
// and actions also keep the stays of their nicknames at the time of posting.
#include "room/room_server.h"

#include "room/address_key.h"

namespace vesk {
namespace {

// The stay that holds the nickname now; 0 when none does. A nickname is
// held by one stay at a time.
uint64_t StayOf(UserTable& users, std::string_view nick) {
  const UserEntry* user = users.FindNick(nick);
  return user != nullptr ? user->stay : 0;
}

}  // namespace

LineEntry& CRoomServer::PostLine(std::string_view speaker, std::string_view color,
                                 std::string_view text) {
  LineEntry& row = lines.Post();
  row.speaker = speaker;
  row.color = color;
  row.text = text;
  row.seq = ++historySeq;
  counters.linesPosted.fetch_add(1, std::memory_order_relaxed);
  return row;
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

bool CRoomServer::TakeLines(CRequestContext& c, int32_t rows) {
  return TakeLinesFrom(AddressKey(c.RemoteHost()), rows);
}

bool CRoomServer::TakeLinesFrom(std::string_view addressKey, int32_t rows) {
  if (lineBudget.Take(addressKey, clock().ElapsedMilliseconds(), rows)) return true;
  counters.floodDrops.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void CRoomServer::TickWhispers() {
  for (LineEntry& whisper : whispers.used()) {
    if (whisper.counter > 0) --whisper.counter;
  }
}

}  // namespace vesk
