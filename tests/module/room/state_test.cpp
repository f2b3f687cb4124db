// The room's state carried to the next module: every field through the
// host's save and a fresh room's restore, on a clock that counts from
// another origin; a stay that goes on talking across it; and the states a
// room refuses, leaving it empty and saying why.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "room/room_snapshot.h"
#include "room/state_format.h"
#include "room_fixture.h"

namespace vesk::testing {
namespace {

class SavedRoomTest : public RoomTest {
 public:
  // For the table's rows.
  using RoomTest::AddUser;

 protected:
  SavedRoomTest() {
    // Flood control on, so that its budgets have something to carry.
    limits = StayLimits{.floodLines = 5, .floodSeconds = 10, .roomLines = 20, .staysPerAddress = 0};
    MakeRoom();
  }

  std::string Save(const std::string& version = "") {
    FakeHost host(VESK_SAVE_METHOD, version);
    EXPECT_EQ(host.SaveOn(*room), static_cast<DWORD>(HSE_STATUS_SUCCESS)) << version;
    return host.savedState;
  }
  // A fresh room, as the next module loads it, given the state.
  FakeHost RestoreInFreshRoom(const std::string& state) {
    MakeRoom();
    FakeHost host(VESK_RESTORE_METHOD, "", state);
    host.RestoreOn(*room);
    return host;
  }
  // The next module runs on a clock of its own, counting from elsewhere.
  void MoveClockElsewhere() { clock.Set(2027, 4, 9, 22, 41, 3); }

 public:
  int64_t Ms() const { return clock.ElapsedMilliseconds(); }
  int64_t Minutes() const { return clock.ElapsedMinutes(); }
};

std::string Describe(const LineEntry& line, int64_t nowMs) {
  return line.speaker + "|" + line.text + "|" + line.color + "|" + line.target + "|" + std::to_string(line.counter) +
         "|" + (line.shown ? "shown" : "unshown") + "|kept " +
         (line.keptUntil == 0 ? "-" : std::to_string(line.keptUntil - nowMs)) + "|" + std::to_string(line.speakerStay) +
         "/" + std::to_string(line.targetStay) + "|#" + std::to_string(line.seq) + "\n";
}

template <class RingType>
std::string DescribeRing(const RingType& ring, int64_t nowMs) {
  std::string out = "head " + std::to_string(ring.head()) + "\n";
  for (const LineEntry& line : ring.used()) out += Describe(line, nowMs);
  return out;
}

struct Field {
  const char* name;
  // Sets the field in the saved room, away from a fresh room's.
  std::function<void(CRoomServer&, SavedRoomTest&)> set;
  // What a user or the room's guards would notice of it, times as ages.
  std::function<std::string(CRoomServer&, SavedRoomTest&)> read;
};

// Each field, set in one room, reads the same in the next one's, and not
// as a fresh room reads.
TEST_F(SavedRoomTest, EveryFieldRoundTrips) {
  const std::string ipv6 = "2001:db8:1:2::7";
  const Field fields[] = {
      {"rows: nicknames, keys, addresses, marks, away texts",
       [&](CRoomServer& r, SavedRoomTest& t) {
         t.AddUser("ann", 4321, Away, ipv6).awayMessage = "밥 먹으러 갔어요";
         t.AddUser("bob", 17, RoomMaster, "10.0.0.2");
         t.AddUser("cy", 99, Trusted, "10.0.0.3");
         r.users.SetStatus(r.users[2], Frozen);
       },
       [](CRoomServer& r, SavedRoomTest&) {
         std::string out;
         for (const UserEntry& u : r.users.Listed()) {
           out += std::string(u.nick) + "|" + std::to_string(u.wtorg) + "|" + u.host + "|" + u.addressKey + "|" +
                  MarkOf(u.status) + "|" + u.awayMessage + "|stay " + std::to_string(u.stay) + "\n";
         }
         return out;
       }},
      {"idle times and the stays' own budgets",
       [](CRoomServer& r, SavedRoomTest& t) {
         UserEntry& ann = t.AddUser("ann");
         r.users.Seen(ann, t.Minutes() - 1);
         ann.linesWhole = t.Ms() + 4200;
         ann.flooding = true;
         t.AddUser("bob").linesWhole = t.Ms() - 7;
       },
       [](CRoomServer& r, SavedRoomTest& t) {
         std::string out;
         for (const UserEntry& u : r.users.Listed()) {
           out += "idle " + std::to_string(t.Minutes() - u.lastSeen) + "|whole in " +
                  std::to_string(u.linesWhole - t.Ms()) + "|" + (u.flooding ? "flooding" : "-") + "\n";
         }
         return out;
       }},
      {"an expelled stay and the stay numbers to come",
       [](CRoomServer& r, SavedRoomTest& t) {
         t.AddUser("gone");
         UserEntry& mal = t.AddUser("mal", 0, Expelled);
         mal.expelledKey = 5150;
         mal.expulsionPosted = true;
         r.users.Remove(r.users[1]);
       },
       [](CRoomServer& r, SavedRoomTest&) {
         const UserEntry& mal = r.users[1];
         UserTable later = r.users;
         return std::string(mal.nick) + "|" + std::to_string(static_cast<int32_t>(UserStatus(mal.status))) + "|" +
                std::to_string(mal.expelledKey) + "|" + (mal.expulsionPosted ? "posted" : "-") + "|next stay " +
                std::to_string(later.Add("new", 1, "10.0.0.9", 0).stay) + "|found " +
                std::to_string(r.users.FindExpelledStay("mal", 5150, "127.0.0.1") != nullptr);
       }},
      {"public lines with their places in the history",
       [](CRoomServer& r, SavedRoomTest&) {
         r.PostLine("ann", "red", "안녕하세요");
         r.PostNotice("bob 님이 들어오셨습니다.");
         r.PostLine("bob", "#0000ff", "<b>반가워요</b>");
       },
       [](CRoomServer& r, SavedRoomTest& t) {
         return DescribeRing(r.lines, t.Ms()) + "newest #" + std::to_string(r.historySeq);
       }},
      {"whispers, waiting for their readers",
       [](CRoomServer& r, SavedRoomTest& t) {
         t.AddUser("ann");
         t.AddUser("bob");
         r.PostWhisper("ann", "red", "비밀이야", "bob");
         r.PostWhisper("bob", "blue", "알았어", "nobody");
         r.whispers[r.whispers.head()].shown = true;
         r.TickWhispers();
       },
       [](CRoomServer& r, SavedRoomTest& t) {
         return DescribeRing(r.whispers, t.Ms()) + "newest #" + std::to_string(r.historySeq);
       }},
      {"page actions not yet delivered",
       [](CRoomServer& r, SavedRoomTest& t) {
         t.AddUser("ann");
         r.PostAction("window.open('info.htm')", "ann");
       },
       [](CRoomServer& r, SavedRoomTest& t) { return DescribeRing(r.actions, t.Ms()); }},
      {"bans, a lifted one among them, and a /64's",
       [&](CRoomServer& r, SavedRoomTest&) {
         r.bans.Add("mal", "10.6.6.6");
         r.bans.Add("eve", "10.6.6.7");
         r.bans.Add("v6", ipv6);
         r.bans.Lift("eve");
       },
       [](CRoomServer& r, SavedRoomTest&) {
         std::string out = "cursor " + std::to_string(r.bans.cursor()) + "\n";
         for (const BanEntry& ban : r.bans.Rows()) out += ban.nick + "|" + ban.host + "\n";
         return out + "same /64 banned " + std::to_string(r.bans.HasHost("2001:db8:1:2::99"));
       }},
      {"timed bans and freezes, and slow mode",
       [](CRoomServer& r, SavedRoomTest& t) {
         r.bans.Add("troll", "10.6.6.8", "boss", t.Ms() + 90 * 60 * 1000);
         UserEntry& ann = t.AddUser("ann");
         r.users.SetStatus(ann, Frozen);
         ann.frozenUntil = t.Ms() + 10 * 60 * 1000;
         ann.lastLineAt = t.Ms() - 3000;
         r.slowSeconds = 30;
       },
       [](CRoomServer& r, SavedRoomTest& t) {
         std::string out = "slow " + std::to_string(r.slowSeconds) + "\n";
         for (const BanEntry& ban : r.bans.Rows()) {
           out += ban.nick + "|" + ban.setBy + "|ends in " + std::to_string(ban.until == 0 ? 0 : ban.until - t.Ms()) +
                  "\n";
         }
         for (const UserEntry& u : r.users.Listed()) {
           out += std::string(u.nick) + "|thaws in " + std::to_string(u.frozenUntil == 0 ? 0 : u.frozenUntil - t.Ms()) +
                  "|last line " + std::to_string(t.Ms() - u.lastLineAt) + " ago\n";
         }
         return out + "banned " + std::to_string(r.bans.HasHost("10.6.6.8"));
       }},
      {"ignore lists, numbered lines, recent reports, the lines' writers and the lines removed",
       [](CRoomServer& r, SavedRoomTest& t) {
         UserEntry& ann = t.AddUser("ann");
         ann.ignored = {"bob", "cy"};
         r.someoneIgnores = true;
         ann.lineNumbers = true;
         ann.reportsAt = {t.Ms() - 50000, t.Ms() - 20000, t.Ms() - 10};
         r.PostLine("bob", "red", "안녕").writer = "bob";
         r.PostLine("cy", "red", "잘가").writer = "cy";
         r.RemoveLine(static_cast<size_t>(r.lines.head()));
       },
       [](CRoomServer& r, SavedRoomTest& t) {
         std::string out;
         for (const UserEntry& u : r.users.Listed()) {
           for (const std::string& nick : u.ignored) out += nick + " ";
           out += std::string("|") + (u.lineNumbers ? "numbered" : "-") + "|reports";
           for (int64_t at : u.reportsAt) out += " " + std::to_string(t.Ms() - at);
           out += "|ignores bob " + std::to_string(u.Ignores("bob")) + "\n";
         }
         for (const LineEntry& line : r.lines.used()) out += line.writer + ",";
         out += "\nremoved " + std::to_string(r.linesRemoved) + ": #" + std::to_string(r.removedLines[0]);
         return out + "|someone ignores " + std::to_string(r.someoneIgnores);
       }},
      {"settings and the title",
       [](CRoomServer& r, SavedRoomTest&) {
         r.tit = "<b>오늘의 방</b>";
         r.ior = "2";
         r.back = "#ffeecc";
         r.tback = "black";
         r.ttcolor = "yellow";
         r.eurl = "http://example.com/";
         r.ub = "navy";
         r.utc = "gray";
         r.uti = "white";
         r.utt = "green";
         r.wmnow = 3;
         r.maxUsers = 55;
       },
       [](CRoomServer& r, SavedRoomTest&) {
         return r.tit + "|" + r.ior + "|" + r.back + "|" + r.tback + "|" + r.ttcolor + "|" + r.eurl + "|" + r.ub + "|" +
                r.utc + "|" + r.uti + "|" + r.utt + "|" + std::to_string(r.wmnow) + "|" + std::to_string(r.maxUsers);
       }},
      {"times the room master emptied the lines", [](CRoomServer& r, SavedRoomTest&) { r.roomsCleared = 4; },
       [](CRoomServer& r, SavedRoomTest&) { return std::to_string(r.roomsCleared); }},
      {"entry tickets still live, and none that are not",
       [](CRoomServer& r, SavedRoomTest& t) {
         r.tickets.Issue("old", 1, "10.0.0.1", "10.0.0.1", t.Ms() - EntryTickets::kLifeMilliseconds - 1);
         r.tickets.Issue("ann", 4321, "10.0.0.1", "10.0.0.1", t.Ms() - 59000);
         r.tickets.Issue("bob", 77, "10.0.0.2", "10.0.0.2", t.Ms());
       },
       [](CRoomServer& r, SavedRoomTest& t) {
         const int64_t now = t.Ms();
         return std::to_string(r.tickets.Holds("old", 1, "10.0.0.1", now)) +
                std::to_string(r.tickets.Holds("ann", 4321, "10.0.0.1", now)) +
                std::to_string(r.tickets.Holds("ann", 4321, "10.0.0.1", now + 1000)) +
                std::to_string(r.tickets.Holds("bob", 77, "10.0.0.2", now)) +
                std::to_string(r.tickets.Holds("bob", 77, "10.0.0.3", now));
       }},
      {"the password window of an address and the room's pause",
       [](CRoomServer& r, SavedRoomTest& t) {
         for (int i = 0; i < r.limits.passwordTries; ++i) r.passwordGuard.Failed("10.0.0.8", t.Ms());
         for (int a = 0; a < r.limits.passwordTries * PasswordGuard::kRoomTriesPerTries; ++a) {
           r.passwordGuard.Failed("10.1.0." + std::to_string(a), t.Ms());
         }
       },
       [](CRoomServer& r, SavedRoomTest& t) {
         std::string out;
         for (int64_t later : {int64_t{0}, PasswordGuard::kLongestPause}) {
           PasswordGuard guard = r.passwordGuard;
           out += std::to_string(guard.Allows("10.0.0.8", t.Ms() + later)) +
                  std::to_string(guard.Allows("10.1.0.1", t.Ms() + later)) +
                  std::to_string(guard.Allows("10.9.9.9", t.Ms() + later)) + " ";
         }
         return out;
       }},
      {"the lines of an address, of the room, and the wrong keys",
       [](CRoomServer& r, SavedRoomTest& t) {
         for (int i = 0; i < r.limits.floodLines; ++i) r.lineBudget.Take("10.0.0.5", t.Ms());
         for (int i = 0; i < 40; ++i) r.wrongKeyBudget.Take("10.0.0.6", t.Ms());
         while (r.roomRate.Take(t.Ms(), 0, 10000)) {
         }
       },
       [](CRoomServer& r, SavedRoomTest& t) {
         RoomRate rate = r.roomRate;
         return std::to_string(r.lineBudget.Fits("10.0.0.5", t.Ms())) +
                std::to_string(r.lineBudget.Fits("10.0.0.5", t.Ms() + 2000)) +
                std::to_string(r.wrongKeyBudget.Fits("10.0.0.6", t.Ms())) + std::to_string(rate.Take(t.Ms(), 0, 10000));
       }},
  };
  for (const Field& field : fields) {
    clock.Set(2026, 12, 3, 9, 5, 7);
    MakeRoom();
    field.set(*room, *this);
    const std::string saved = field.read(*room, *this);
    const std::string state = Save();

    MoveClockElsewhere();
    MakeRoom();
    const std::string fresh = field.read(*room, *this);
    FakeHost host = RestoreInFreshRoom(state);
    EXPECT_EQ(host.result, static_cast<DWORD>(HSE_STATUS_SUCCESS)) << field.name;
    EXPECT_TRUE(host.logLines.empty()) << field.name;
    EXPECT_EQ(field.read(*room, *this), saved) << field.name;
    EXPECT_NE(fresh, saved) << field.name << ": the row sets nothing a fresh room lacks";
  }
}

// A live page's user talks on across the handover: the stay holds, a
// reconnect with its Last-Event-ID replays from the same line, and the
// room's history goes on where it was.
TEST_F(SavedRoomTest, AStayTalksOnAcrossTheHandover) {
  const std::string host = "10.0.0.1";
  Admit("ann", 1234567, host);
  FakeHost stream("GET", "OStream?nick=ann&wtorg=1234567&last=");
  stream.remoteHost(host).RunOn(*room);
  stream.DeliverCompletions();
  for (const char* talk : {"alpha", "bravo"}) {
    Post("ODefault2", std::string("nick=ann&wt=4865&wtorg=1234567&color=red&talk=") + talk + "&talk2=", host);
  }
  const uint64_t firstId = room->historySeq - 1;
  stream.Leave(HSE_ERROR_OPERATION_ABORTED);

  const std::string state = Save();
  MoveClockElsewhere();
  ASSERT_EQ(RestoreInFreshRoom(state).result, static_cast<DWORD>(HSE_STATUS_SUCCESS));

  FakeHost again("GET", "OStream?nick=ann&wtorg=1234567&last=");
  again.remoteHost(host).variable("HTTP_LAST_EVENT_ID", std::to_string(firstId)).RunOn(*room);
  again.DeliverCompletions();
  const std::string replay = again.streamed();
  EXPECT_EQ(replay.find("event: end"), std::string::npos) << replay;
  EXPECT_EQ(replay.find("event: gap"), std::string::npos) << replay;
  EXPECT_EQ(replay.find("alpha"), std::string::npos) << "shown before the handover: " << replay;
  EXPECT_NE(replay.find("id: " + std::to_string(firstId + 1) + "\nevent: line\ndata: "), std::string::npos) << replay;
  EXPECT_NE(replay.find("bravo"), std::string::npos) << replay;

  Post("ODefault2", "nick=ann&wt=4865&wtorg=1234567&color=red&talk=charlie&talk2=", host);
  again.DeliverCompletions();
  EXPECT_NE(again.streamed().find("id: " + std::to_string(firstId + 2) + "\nevent: line"), std::string::npos)
      << again.streamed();
  again.Leave();
}

// The body of a state with a new header: its checks pass, whatever it holds.
std::string Resealed(std::string_view body) {
  StateWriter writer;
  std::string sealed = std::move(writer).Seal(kRoomStateVersion);
  sealed.append(body);
  for (int i = 0; i < 4; ++i) sealed[12 + i] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
  const uint64_t sum = StateChecksum(body);
  for (int i = 0; i < 8; ++i) sealed[16 + i] = static_cast<char>((sum >> (8 * i)) & 0xFF);
  return sealed;
}

std::string WithVersion(std::string state, uint32_t version) {
  for (int i = 0; i < 4; ++i) state[8 + i] = static_cast<char>((version >> (8 * i)) & 0xFF);
  return state;
}

// What is refused leaves the room as a fresh one, with one log line.
TEST_F(SavedRoomTest, RefusedStatesLeaveTheRoomEmptyAndSaySo) {
  AddUser("ann", 4321, Away, "10.0.0.1");
  room->PostLine("ann", "red", "hello");
  room->bans.Add("mal", "10.6.6.6");
  const std::string good = Save();
  const std::string body = good.substr(kStateHeaderSize);
  struct Case {
    const char* name;
    std::string state;
    const char* reason;
  };
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x20;
  const Case cases[] = {
      {"empty", "", "cut short"},
      {"the header cut short", good.substr(0, 10), "cut short"},
      {"the body cut short", good.substr(0, good.size() - 1), "cut short"},
      {"a byte changed", flipped, "checksum"},
      {"not a saved room", "GET / HTTP/1.1\r\n\r\n" + std::string(20, 'x'), "not a saved room"},
      {"a newer version", WithVersion(good, kRoomStateVersion + 1), "newer"},
      {"a version before the oldest read", WithVersion(good, kOldestRoomStateVersion - 1), "older"},
      {"bytes after its end", Resealed(body + "x"), "after the last section"},
      // Every check passes but the last section is missing: nothing of the
      // sections before it may reach the room.
      {"the last section missing", Resealed(body.substr(0, body.size() - 16)), "cut short"},
      {"a section in another's place", Resealed(std::string(body).replace(0, 1, "\x07")), "section"},
      {"too large", std::string(VESK_STATE_MOST + 1, 'V'), "too large"},
  };
  MakeRoom();
  const std::string freshLines = Describe(room->lines.FromNewest(0), 0);
  for (const Case& c : cases) {
    FakeHost host = RestoreInFreshRoom(c.state);
    EXPECT_EQ(host.result, static_cast<DWORD>(HSE_STATUS_ERROR)) << c.name;
    EXPECT_EQ(room->users.count(), 0) << c.name;
    EXPECT_EQ(room->bans.cursor(), 0) << c.name;
    EXPECT_EQ(Describe(room->lines.FromNewest(0), 0), freshLines) << c.name;
    ASSERT_EQ(host.logLines.size(), 1u) << c.name;
    EXPECT_NE(host.logLines[0].find("refused"), std::string::npos) << c.name << ": " << host.logLines[0];
    EXPECT_NE(host.logLines[0].find("the room starts empty"), std::string::npos) << c.name;
    EXPECT_NE(host.logLines[0].find(c.reason), std::string::npos) << c.name << ": " << host.logLines[0];
  }
}

// A module writes its own version and the one before when asked, and
// nothing else.
TEST_F(SavedRoomTest, SavesTheVersionsItReads) {
  AddUser("ann");
  for (uint32_t version = kOldestRoomStateVersion; version <= kRoomStateVersion; ++version) {
    const std::string state = Save(std::to_string(version));
    EXPECT_EQ(RestoreInFreshRoom(state).result, static_cast<DWORD>(HSE_STATUS_SUCCESS)) << version;
    EXPECT_EQ(room->users.count(), 1) << version;
  }
  for (const std::string& asked :
       {std::to_string(kRoomStateVersion + 1), std::string("0"), std::string("1x"), std::string("99999999999")}) {
    FakeHost host(VESK_SAVE_METHOD, asked);
    EXPECT_EQ(host.SaveOn(*room), static_cast<DWORD>(HSE_STATUS_ERROR)) << asked;
    EXPECT_TRUE(host.savedState.empty()) << asked;
  }
}

}  // namespace
}  // namespace vesk::testing
