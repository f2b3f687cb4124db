// The reader of a saved room (room/room_snapshot.h): any bytes handed to a
// fresh room's restore are taken whole or refused, never read past, and a
// room that took them holds together and saves a state that the next
// fresh room takes in turn. An input whose first byte is odd is the body
// of a state: the header, its length and checksum are put before it, so
// that the sections' reader is reached.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "fake_host.h"
#include "manual_clock.h"
#include "room/room_server.h"
#include "room/room_snapshot.h"
#include "room/state_format.h"

namespace {

using namespace vesk;

void Fail(const char* what) {
  std::fprintf(stderr, "saved room: %s\n", what);
  std::abort();
}

std::string Sealed(std::string_view body) {
  std::string state = StateWriter().Seal(kRoomStateVersion);
  state.append(body);
  const uint64_t sum = StateChecksum(body);
  for (int i = 0; i < 4; ++i) state[12 + i] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
  for (int i = 0; i < 8; ++i) state[16 + i] = static_cast<char>((sum >> (8 * i)) & 0xFF);
  return state;
}

void CheckRoom(const CRoomServer& room) VESK_NO_THREAD_SAFETY_ANALYSIS {
  if (room.users.count() < 0 || room.users.count() > kMaxUserCount) Fail("user count out of range");
  if (room.lines.head() < 0 || room.lines.head() >= kLineRows) Fail("line ring head");
  if (room.whispers.head() < -1 || room.whispers.head() >= kWhisperRows) Fail("whisper ring head");
  if (room.actions.head() < -1 || room.actions.head() >= kActionRows) Fail("action ring head");
  if (room.bans.cursor() < 0 || room.bans.cursor() > kBanRows) Fail("ban cursor");
  std::set<std::string_view> nicks;
  for (const UserEntry& user : room.users.Listed()) {
    if (!nicks.insert(user.nick).second) Fail("two stays under one nickname");
    if (user.ignored.size() > kMostIgnored) Fail("an ignore list past its bound");
  }
}

std::unique_ptr<CRoomServer> FreshRoom(const Clock& clock) {
  RoomOptions options;
  options.clock = &clock;
  options.configPath = "/nonexistent/pendaro.cfg";
  options.siteFirstLinesPath = "";
  options.heartbeat = std::chrono::milliseconds(0);
  options.limits = StayLimits{};
  return std::make_unique<CRoomServer>(options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string state = (data[0] & 1) != 0 ? Sealed(input) : std::string(input);

  ManualClock clock(2026, 12, 3, 9, 5, 7);
  auto room = FreshRoom(clock);
  testing::FakeHost restore(VESK_RESTORE_METHOD, "", state);
  const DWORD result = restore.RestoreOn(*room);
  if (result != HSE_STATUS_SUCCESS) {
    if (restore.logLines.size() != 1) Fail("a refusal without its one log line");
    if (room->users.count() != 0) Fail("a refused state left users in the room");
    return 0;
  }
  CheckRoom(*room);

  testing::FakeHost save(VESK_SAVE_METHOD, "");
  if (save.SaveOn(*room) != HSE_STATUS_SUCCESS) Fail("a restored room does not save");
  clock.AdvanceSeconds(90);
  auto next = FreshRoom(clock);
  testing::FakeHost again(VESK_RESTORE_METHOD, "", save.savedState);
  if (again.RestoreOn(*next) != HSE_STATUS_SUCCESS) Fail("a room's own save is refused");
  CheckRoom(*next);
  if (next->users.count() != room->users.count()) Fail("the users changed on the way");
  return 0;
}
