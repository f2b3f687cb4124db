// The posting operations through which every line, whisper and page action
// enters the rings. Each advances its head first and then overwrites the
// row the head names, so the head always names the newest row.
#include "room/room_server.h"

namespace vesk {
namespace {

int32_t Advance(int32_t head, int rows) { return head + 1 >= rows ? 0 : head + 1; }

}  // namespace

void CRoomServer::PostLine(std::string_view speaker, std::string_view color, std::string_view text) {
  lineHead = Advance(lineHead, kLineRows);
  LineEntry& row = lines[lineHead];
  row.speaker = speaker;
  row.color = color;
  row.text = text;
  counters.linesPosted.fetch_add(1, std::memory_order_relaxed);
}

void CRoomServer::PostNotice(std::string_view text) { PostLine("", back, text); }

void CRoomServer::PostWhisper(std::string_view speaker, std::string_view color, std::string_view text,
                              std::string_view target) {
  whisperHead = Advance(whisperHead, kWhisperRows);
  LineEntry& row = whispers[whisperHead];
  row.speaker = speaker;
  row.color = color;
  row.text = text;
  row.target = target;
  row.counter = 20;
}

void CRoomServer::PostAction(std::string_view script, std::string_view target) {
  actionHead = Advance(actionHead, kActionRows);
  LineEntry& row = actions[actionHead];
  row.speaker = "";
  row.color = back;
  row.text = script;
  row.target = target;
  row.counter = 1;
}

void CRoomServer::TickWhispers() {
  for (int row = 0; row < kWhisperRows; ++row) {
    if (whispers[row].counter > 0) --whispers[row].counter;
  }
}

}  // namespace vesk
