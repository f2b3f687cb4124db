// The room driven as the web server drives it, one room for the whole run:
// each input is a few requests, one a line, "G" or "P" (GET or POST), a
// client digit, then the query; a tab starts a POST's body. A byte "T"
// line moves the clock on. Users enter as browsers do: an entry page's
// answer names the stay's key, and "$K" in a later line stands for the key
// last given to that line's nickname (or to anyone, for a nickname that has
// none). After every input the room's tables must still
// hold together, and its message frame and user list, drawn from parts kept
// since earlier requests, must be those of a room that draws them afresh.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "fake_host.h"
#include "manual_clock.h"
#include "room/clock.h"
#include "room/room_server.h"

namespace {

using namespace vesk;

constexpr size_t kMostRequests = 16;
constexpr const char* kClients[] = {"127.0.0.1", "10.0.0.2", "10.0.0.3", "192.168.1.4", "0.0.0.0"};

void Fail(const char* what) {
  std::fprintf(stderr, "room invariant broken: %s\n", what);
  std::abort();
}

void CheckRoom(const CRoomServer& room) {
  if (room.users.count() < 0 || room.users.count() > kMaxUserCount) Fail("user count out of range");
  if (room.lines.head() < 0 || room.lines.head() >= kLineRows) Fail("line ring head");
  if (room.whispers.head() < -1 || room.whispers.head() >= kWhisperRows) Fail("whisper ring head");
  if (room.actions.head() < -1 || room.actions.head() >= kActionRows) Fail("action ring head");
  if (room.bans.cursor() < 0 || room.bans.cursor() > kBanRows) Fail("ban cursor");
  std::set<std::string_view> nicks;
  for (int row = 1; row <= room.users.count(); ++row) {
    if (!nicks.insert(room.users[row].nick).second) Fail("two stays under one nickname");
  }
  for (int row = room.users.count() + 1; row <= kMaxUserCount; ++row) {
    const UserEntry& user = room.users[row];
    if (!user.nick.empty() || !user.host.empty() || !user.awayMessage.empty() || user.status != UserStatus::Normal ||
        user.wtorg != 0) {
      Fail("a row above the user count is not clear");
    }
  }
  if (!room.users[0].nick.empty()) Fail("row 0 is used");
}

struct Room {
  Room() {
    RoomOptions options;
    options.clock = &clock;
    options.configPath = "/nonexistent/pendaro.cfg";
    // No heartbeat thread: the fuzzer reads the room between requests.
    options.heartbeat = std::chrono::milliseconds(0);
    room = std::make_unique<CRoomServer>(options);
    // A supervisor password, so that the supervisor's commands are reachable.
    room->pass = "fuzzpass";
  }
  ManualClock clock{2026, 12, 3, 9, 5, 7};
  std::unique_ptr<CRoomServer> room;
  // The keys the entry pages gave, by the nickname as the request wrote it.
  std::map<std::string, std::string, std::less<>> keys;
  std::string lastKey = "0";
};

constexpr std::string_view kKeyMark = "$K";
constexpr size_t kMostKeys = 64;

// The nickname as the request writes it: the text after its first "nick=".
std::string_view NickText(std::string_view request) {
  const size_t at = request.find("nick=");
  if (at == std::string_view::npos) return {};
  const std::string_view rest = request.substr(at + 5);
  return rest.substr(0, rest.find('&'));
}

// The line with its "$K" marks replaced by the key of its nickname.
std::string WithKeys(const Room& state, std::string_view line) {
  std::string out(line);
  if (out.find(kKeyMark) == std::string::npos) return out;
  const auto found = state.keys.find(NickText(line));
  const std::string& key = found == state.keys.end() ? state.lastKey : found->second;
  for (size_t at; (at = out.find(kKeyMark)) != std::string::npos;) out.replace(at, kKeyMark.size(), key);
  return out;
}

// An entry page's answer: the key its frameset names ("wtorg=KEY"), kept
// for the request's nickname.
void KeepKey(Room& state, std::string_view command, std::string_view request, const std::string& page) {
  if (!command.starts_with("Default") && !command.starts_with("OTakeOver")) return;
  const size_t at = page.find("wtorg=");
  if (at == std::string::npos) return;
  const size_t end = page.find_first_not_of("0123456789", at + 6);
  std::string key = page.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
  if (key.empty()) return;
  if (state.keys.size() >= kMostKeys) state.keys.clear();
  state.keys[std::string(NickText(request))] = key;
  state.lastKey = std::move(key);
}

std::string Body(CRoomServer& room, const std::string& query, const std::string& client) {
  testing::FakeHost host("GET", query);
  host.remoteHost(client);
  try {
    host.RunOn(room);
  } catch (...) {
  }
  return host.body();
}

// A room that has drawn nothing yet, holding everything the given one holds.
std::unique_ptr<CRoomServer> Copy(const CRoomServer& room, const Clock& clock) {
  auto copy = std::make_unique<CRoomServer>(RoomOptions{&clock, "/nonexistent/pendaro.cfg"});
  CRoomServer& c = *copy;
  c.ior = room.ior, c.back = room.back, c.tback = room.tback, c.ttcolor = room.ttcolor;
  c.tit = room.tit, c.eurl = room.eurl, c.ub = room.ub, c.utc = room.utc, c.uti = room.uti;
  c.utt = room.utt, c.pass = room.pass, c.keywordRules = room.keywordRules;
  c.phraseRules = room.phraseRules, c.wmnow = room.wmnow, c.maxUsers = room.maxUsers;
  c.lines = room.lines, c.whispers = room.whispers, c.actions = room.actions;
  c.users = room.users, c.bans = room.bans;
  return copy;
}

void CheckPages(CRoomServer& room, const Clock& clock) {
  std::unique_ptr<CRoomServer> fresh = Copy(room, clock);
  if (Body(room, "OWho", "127.0.0.1") != Body(*fresh, "OWho", "127.0.0.1")) Fail("user list out of date");
  if (room.users.count() == 0) return;
  const UserEntry& viewer = room.users[1];
  const std::string frame =
      "ODefault?nick=" + vesk::testing::PercentEncoded(viewer.nick) + "&wtorg=" + std::to_string(viewer.wtorg);
  const std::string client = viewer.host;
  if (Body(room, frame, client) != Body(*fresh, frame, client)) Fail("message frame out of date");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Room state;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (size_t count = 0; !input.empty() && count < kMostRequests; ++count) {
    const size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.size() < 2) continue;
    if (line[0] == 'T') {
      state.clock.AdvanceSeconds(60 * static_cast<unsigned char>(line[1]));
      continue;
    }
    const bool post = line[0] == 'P';
    const char* client = kClients[static_cast<unsigned char>(line[1]) % std::size(kClients)];
    line.remove_prefix(2);
    const std::string request = WithKeys(state, line);
    std::string_view query = request;
    std::string_view body;
    if (const size_t tab = query.find('\t'); tab != std::string_view::npos) {
      body = query.substr(tab + 1);
      query = query.substr(0, tab);
    }
    testing::FakeHost host(post ? "POST" : "GET", std::string(query), post ? std::string(body) : std::string());
    host.remoteHost(client);
    // As the module's export does: an exception is a failed request, and
    // the room must hold together after it too.
    try {
      host.RunOn(*state.room);
    } catch (...) {
    }
    CheckRoom(*state.room);
    KeepKey(state, query, request, host.body());
  }
  CheckPages(*state.room, state.clock);
  return 0;
}
