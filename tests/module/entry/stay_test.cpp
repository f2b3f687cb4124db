// A stay is a nickname, an entry key and an address: only the three
// together act for it. The frames register it whichever comes first, within
// the room's and the address's places; flood control, the password window
// and a later holder of the nickname.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "room/entry_key.h"
#include "room_fixture.h"

namespace vesk::testing {
namespace {

bool Has(const std::string& page, const std::string& piece) { return page.find(piece) != std::string::npos; }

bool IsFrame(const std::string& page) {
  return page.rfind("<HTML lang=ko> <HEAD>\n<meta http-equiv=\"REFRESH\"", 0) == 0;
}
bool IsStayEnded(const std::string& page) { return Has(page, "이 입장은 끝났습니다.") && Has(page, "chat.htm"); }
bool IsRoomFull(const std::string& page) { return Has(page, "방안에 있는 사람의 수가 "); }

struct Caller {
  const char* who;
  std::string key;
  std::string host;
};

class StayTest : public RoomTest {
 protected:
  std::string Frame(const Caller& c, const std::string& nick = "alice") {
    return Get("ODefault?nick=" + nick + "&wtorg=" + c.key, c.host).body;
  }
  std::string Say(const Caller& c, const std::string& talk, const std::string& nick = "alice") {
    return Post("ODefault2", "nick=" + nick + "&wt=4865&wtorg=" + c.key + "&color=red&talk=" + talk + "&talk2=", c.host)
        .body;
  }
  int LinesSaying(const std::string& text) {
    int n = 0;
    for (const LineEntry& line : Lines()) n += line.text == text;
    return n;
  }
};

const Caller kSelf{"the stay itself", "1234567", "10.0.0.1"};
const Caller kCallers[] = {
    kSelf,
    {"same address, another key", "1234568", "10.0.0.1"},
    {"another address, the key", "1234567", "10.6.6.6"},
    {"a stranger", "99", "10.7.7.7"},
};

// Who × (frame, post, leave, refresh, whisper view): only the stay acts.
TEST_F(StayTest, OnlyTheStayItselfActsForIt) {
  for (const Caller& c : kCallers) {
    const bool self = c.host == kSelf.host && c.key == kSelf.key;
    MakeRoom();
    Admit("alice", 1234567, kSelf.host);
    ASSERT_TRUE(IsFrame(Frame(kSelf)));
    UserEntry& alice = room->users[1];
    AddUser("bob", 5, Normal, "10.0.0.2");
    room->PostWhisper("bob", "blue", "psst", "alice");

    room->users.Seen(alice, 0);
    const std::string frame = Frame(c);
    EXPECT_EQ(IsFrame(frame), self) << c.who;
    EXPECT_EQ(IsStayEnded(frame), !self) << c.who;
    EXPECT_EQ(Has(frame, "psst"), self) << c.who;
    EXPECT_EQ(alice.lastSeen != 0, self) << c.who << ": refresh";

    const std::string posted = Say(c, "hello");
    EXPECT_EQ(LinesSaying("hello"), self ? 1 : 0) << c.who;
    EXPECT_EQ(IsStayEnded(posted), !self) << c.who;

    Get("Leaving?nick=alice&wt=" + c.key + "&color=red&talk=", c.host);
    // Leaving takes the row out at once; nobody was added.
    EXPECT_EQ(room->users.count(), self ? 1 : 2) << c.who;
    EXPECT_EQ(room->users.HasNick("alice"), !self) << c.who;
  }
}

// The frameset loads both frames at once; either may come first, and the
// announcement and the greeting are posted once.
TEST_F(StayTest, AnnouncementOnceWhicheverFrameComesFirst) {
  const std::string chat2 = "Chat2?nick=alice&wt=4865&wtorg=77&color=red&talk=입장(Thursday,09:05)";
  for (bool inputFirst : {true, false}) {
    MakeRoom();
    Admit("alice", 77, "10.0.0.1");
    if (inputFirst) Get(chat2, "10.0.0.1");
    EXPECT_TRUE(IsFrame(Get("ODefault?nick=alice&wtorg=77", "10.0.0.1").body));
    if (!inputFirst) Get(chat2, "10.0.0.1");
    EXPECT_EQ(room->users.count(), 1);
    EXPECT_EQ(LinesSaying("입장(Thursday,09:05)"), 1) << inputFirst;
    int greetings = 0;
    for (const LineEntry& line : Lines()) greetings += Has(line.text, "어서오세요");
    EXPECT_EQ(greetings, 1) << inputFirst;
  }
}

// A stay reaped during a stall is registered again by its next post, and
// the post is kept.
TEST_F(StayTest, LineTypedAfterAReapingIsKept) {
  Admit("alice", 1234567, kSelf.host);
  Frame(kSelf);
  clock.AdvanceSeconds(3 * 60);
  Get("OWho");
  ASSERT_EQ(room->users.count(), 0);
  EXPECT_TRUE(IsFrame(Say(kSelf, "still+here")));
  EXPECT_EQ(LinesSaying("still here"), 1);
  EXPECT_EQ(room->users.count(), 1);

  // Only within a minute of the reaping.
  clock.AdvanceSeconds(3 * 60);
  Get("OWho");
  clock.AdvanceSeconds(61);
  EXPECT_TRUE(IsStayEnded(Say(kSelf, "too+late")));
  EXPECT_EQ(room->users.count(), 0);
}

// An entry's ticket registers one stay: once that stay has left, a frame
// with the same key (a back button, a copied address) finds it ended.
TEST_F(StayTest, AnEntrysTicketRegistersOneStay) {
  Admit("alice", 1234567, kSelf.host);
  ASSERT_TRUE(IsFrame(Frame(kSelf)));
  Get("Leaving?nick=alice&wt=" + kSelf.key + "&color=red&talk=", kSelf.host);
  ASSERT_EQ(room->users.count(), 0);
  EXPECT_TRUE(IsStayEnded(Frame(kSelf)));
  EXPECT_TRUE(IsStayEnded(Say(kSelf, "again")));
  EXPECT_EQ(room->users.count(), 0);
}

// The room's capacity and the per-address limit: one more stay gets the
// full-room page, and nobody is evicted.
TEST_F(StayTest, NewStaysStopAtTheRoomsAndTheAddresssLimits) {
  limits.staysPerAddress = 8;
  MakeRoom();
  for (int i = 0; i < 8; ++i) {
    Admit("user" + std::to_string(i), 1, "10.0.0.9");
    EXPECT_TRUE(IsFrame(Get("ODefault?nick=user" + std::to_string(i) + "&wtorg=1", "10.0.0.9").body));
  }
  Admit("user8", 1, "10.0.0.9");
  Admit("other", 1, "10.0.0.10");
  EXPECT_TRUE(IsRoomFull(Get("ODefault?nick=user8&wtorg=1", "10.0.0.9").body));
  EXPECT_TRUE(IsRoomFull(Get("Chat2?nick=user8&wt=1&wtorg=1&color=red&talk=x", "10.0.0.9").body) ||
              IsStayEnded(Get("Chat2?nick=user8&wt=1&wtorg=1&color=red&talk=x", "10.0.0.9").body));
  EXPECT_EQ(room->users.count(), 8);
  // A stay that left frees its place; another address has its own.
  Get("Leaving?nick=user0&wt=1&color=red&talk=", "10.0.0.9");
  EXPECT_TRUE(IsFrame(Get("ODefault?nick=user8&wtorg=1", "10.0.0.9").body));
  EXPECT_TRUE(IsFrame(Get("ODefault?nick=other&wtorg=1", "10.0.0.10").body));

  // 0: no limit per address; the room's maxUsers still holds.
  limits.staysPerAddress = 0;
  MakeRoom();
  for (int i = 0; i < 40; ++i) {
    Admit("user" + std::to_string(i), 1, "10.0.0.9");
    Get("ODefault?nick=user" + std::to_string(i) + "&wtorg=1", "10.0.0.9");
  }
  EXPECT_EQ(room->users.count(), 40);
  Admit("late", 1, "10.0.0.9");
  Admit("late2", 1, "10.0.0.1");
  EXPECT_TRUE(IsRoomFull(Get("ODefault?nick=late&wtorg=1", "10.0.0.9").body));
  EXPECT_TRUE(IsRoomFull(Say({"", "1", "10.0.0.1"}, "hi", "late2")));
  EXPECT_EQ(room->users.count(), 40);

  // Expelled users whose frames go on loading keep their rows but not their
  // seats: 60 seats, 11 expelled and 10 more in fill the 70 rows. A newcomer
  // then takes an expelled row, never a present user's, and the next one
  // finds the room full.
  MakeRoom();
  room->maxUsers = 60;
  const Caller any{"", "1", "10.0.0.9"};
  const auto enter = [&](const std::string& nick) {
    Admit(nick, 1, any.host);
    return Frame(any, nick);
  };
  std::vector<std::string> present;
  for (int i = 0; i < 60; ++i) present.push_back("user" + std::to_string(i));
  for (const std::string& nick : present) enter(nick);
  for (int i = 1; i <= 11; ++i) {
    Say(any, "퇴장+user" + std::to_string(i), "user0");
    EXPECT_TRUE(Has(Frame(any, "user" + std::to_string(i)), "강제퇴장되었습니다"));
  }
  present.erase(present.begin() + 1, present.begin() + 12);
  for (int i = 0; i < 10; ++i) present.push_back("new" + std::to_string(i));
  for (int i = 0; i < 10; ++i) enter("new" + std::to_string(i));
  ASSERT_EQ(room->users.count(), 70);
  EXPECT_TRUE(IsFrame(enter("late")));
  present.push_back("late");
  EXPECT_TRUE(IsRoomFull(enter("late2")));
  for (const std::string& nick : present) EXPECT_TRUE(IsFrame(Frame(any, nick))) << nick;
  EXPECT_EQ(room->users.Seated(), 60);
}

// A new holder of a nickname sees none of the old holder's whispers or
// pending actions, received or sent.
TEST_F(StayTest, NewHolderOfANameSeesNothingOfTheOldOne) {
  AddUser("bob", 5, Normal, "10.0.0.2");
  Admit("alice", 1234567, kSelf.host);
  Admit("alice", 4242, "10.0.0.3");
  Frame(kSelf);
  Say({"", "5", "10.0.0.2"}, "alice+for+you", "bob");
  Say(kSelf, "bob+from+alice");
  Say(kSelf, "잠수+brb");
  Say({"", "5", "10.0.0.2"}, "호출+alice", "bob");
  ASSERT_EQ(room->actions[0].target, "alice");
  room->users.SetStatus(room->users[2], Left);  // alice left
  Get("OWho");
  ASSERT_EQ(room->users.count(), 1);

  const Caller next{"", "4242", "10.0.0.3"};
  const std::string frame = Frame(next);
  ASSERT_TRUE(IsFrame(frame));
  EXPECT_FALSE(Has(frame, "for you"));
  EXPECT_FALSE(Has(frame, "from alice"));
  EXPECT_FALSE(Has(frame, "window.open(\"beeper.htm\""));
  // bob still sees both of his.
  const std::string bobs = Frame({"", "5", "10.0.0.2"}, "bob");
  EXPECT_TRUE(Has(bobs, "for you"));
  EXPECT_TRUE(Has(bobs, "from alice"));
}

// Flood control counts an address's lines, whatever stay or path they
// come by: a burst of floodLines, then floodLines more per floodSeconds.
// A dropped line gets one whisper from the helper; a pause does not wipe
// what was spent.
TEST_F(StayTest, FloodControlCountsTheAddresssLines) {
  limits.floodLines = 5;
  limits.floodSeconds = 5;
  MakeRoom();
  Admit("alice", 1234567, kSelf.host);
  Frame(kSelf);
  for (int i = 0; i < 8; ++i) Say(kSelf, "line" + std::to_string(i));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(LinesSaying("line" + std::to_string(i)), i < 5 ? 1 : 0) << i;
  int warnings = 0;
  for (int i = 0; i < kWhisperRows; ++i) {
    const LineEntry& w = room->whispers[i];
    warnings += w.counter > 0 && w.speaker == "도우미" && w.target == "alice";
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(room->counters.floodDrops.load(), 3u);  // for the host's metrics
  EXPECT_TRUE(Has(Frame(kSelf), "도우미(귓속말)"));

  // One second gives back one line, not the whole budget.
  clock.AdvanceSeconds(1);
  Say(kSelf, "slower");
  Say(kSelf, "again");
  EXPECT_EQ(LinesSaying("slower"), 1);
  EXPECT_EQ(LinesSaying("again"), 0);
  // An ordinary pace never reaches the limit.
  for (int i = 0; i < 20; ++i) {
    clock.AdvanceSeconds(1);
    Say(kSelf, "calm" + std::to_string(i));
    EXPECT_EQ(LinesSaying("calm" + std::to_string(i)), 1) << i;
  }

  limits.floodLines = 0;  // off
  MakeRoom();
  Admit("alice", 1234567, kSelf.host);
  Frame(kSelf);
  for (int i = 0; i < 12; ++i) Say(kSelf, "x" + std::to_string(i));
  EXPECT_EQ(LinesSaying("x11"), 1);
}

// The defaults let a person through and stop a machine: ten short lines
// half a second apart all arrive; a line every half second for a minute
// does not.
TEST_F(StayTest, DefaultFloodLimitIsForMachines) {
  limits = StayLimits{.staysPerAddress = 0};
  MakeRoom();
  Admit("alice", 1234567, kSelf.host);
  Frame(kSelf);
  for (int i = 0; i < 10; ++i) {
    Say(kSelf, "quick" + std::to_string(i));
    clock.AdvanceMilliseconds(500);
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(LinesSaying("quick" + std::to_string(i)), 1) << i;
  const uint64_t before = room->counters.linesPosted.load();
  for (int i = 0; i < 120; ++i) {
    Say(kSelf, "bot");
    clock.AdvanceMilliseconds(500);
  }
  EXPECT_LT(room->counters.linesPosted.load() - before, 60u);
}

// Five wrong passwords from an address in ten minutes; then even the right
// one fails until the window ends. Each failure is logged without the
// password.
TEST_F(StayTest, PasswordWindowPerAddress) {
  limits.passwordTries = 5;
  limits.passwordWindowSeconds = 600;
  MakeRoom();
  room->pass = "right-one";
  Admit("alice", 1234567, kSelf.host);
  Frame(kSelf);
  AddUser("bob", 5, Normal, "10.0.0.2");
  auto login = [&](const Caller& c, const std::string& nick, const std::string& password) {
    FakeHost host("POST", "ODefault2",
                  "nick=" + nick + "&wt=1&wtorg=" + c.key + "&color=red&talk=사이폴+" + password + "&talk2=");
    host.remoteHost(c.host);
    Send(host);
    return host.logLines;
  };
  // A login that is let in is logged as such, and is no refusal.
  const auto admitted = [](const std::vector<std::string>& logged) {
    return logged.size() == 1 && logged[0].ends_with(": supervisor login");
  };
  for (int i = 0; i < 5; ++i) {
    std::vector<std::string> logged = login(kSelf, "alice", "guess" + std::to_string(i));
    ASSERT_EQ(logged.size(), 1u) << i;
    EXPECT_TRUE(Has(logged[0], "wrong password")) << logged[0];
    EXPECT_TRUE(Has(logged[0], "\"alice\" from 10.0.0.1")) << logged[0];
    EXPECT_FALSE(Has(logged[0], "guess")) << logged[0];
  }
  std::vector<std::string> logged = login(kSelf, "alice", "right-one");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(Has(logged[0], "too many")) << logged[0];
  EXPECT_FALSE(Has(logged[0], "right-one"));
  EXPECT_NE(room->users[1].status, Supervisor);

  // Another address has its own window.
  EXPECT_TRUE(admitted(login({"", "5", "10.0.0.2"}, "bob", "right-one")));
  EXPECT_EQ(room->users[2].status, Supervisor);

  // The window ends ten minutes after the first wrong password.
  clock.AdvanceSeconds(600);
  Frame(kSelf);
  EXPECT_TRUE(admitted(login(kSelf, "alice", "right-one")));
  EXPECT_EQ(room->users[1].status, Supervisor);
}

// Keys come from the random source: in range, never 0, and no repeats in
// a few thousand draws (a repeat is about 0.2 % likely in 5000).
TEST(EntryKeyTest, KeysAreDrawnInRangeWithoutRepeats) {
  std::set<int32_t> keys;
  for (int i = 0; i < 5000; ++i) {
    const int32_t key = DrawEntryKey();
    EXPECT_GE(key, 1);
    EXPECT_LE(key, kMostEntryKey);
    keys.insert(key);
  }
  EXPECT_GE(keys.size(), 4999u);
}

}  // namespace
}  // namespace vesk::testing
