// A hostile user against the room, each case with what a victim sees: the
// ways of taking the room's seats, lines and password, and of running
// script in another user's page, that must not work.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "room_fixture.h"

namespace vesk::testing {
namespace {

class HostileTest : public RoomTest {
 protected:
  HostileTest() {
    limits = StayLimits{.staysPerAddress = 8};
    MakeRoom();
    room->pass = "right-one";
  }
  // The entry page alone; answers the key it gave, or "" with the page in
  // *refusal.
  std::string EnterPage(const std::string& nick, const std::string& host, std::string* refusal = nullptr) {
    const std::string frameset = Get("Default?nick=" + nick + "&color=red", host).body;
    const std::string mark = "ODefault?nick=" + nick + "&wtorg=";
    const size_t at = frameset.find(mark);
    if (at == std::string::npos) {
      if (refusal != nullptr) *refusal = frameset;
      return "";
    }
    return frameset.substr(at + mark.size(), frameset.find('"', at + mark.size()) - at - mark.size());
  }
  // Enters and loads the message frame; answers the key.
  std::string Enter(const std::string& nick, const std::string& host) {
    const std::string key = EnterPage(nick, host);
    if (!key.empty()) Get("ODefault?nick=" + nick + "&wtorg=" + key, host);
    return key;
  }
  void Say(const std::string& nick, const std::string& key, const std::string& host, const std::string& talk) {
    Post("ODefault2", "nick=" + nick + "&wt=1&wtorg=" + key + "&color=red&talk=" + talk + "&talk2=", host);
  }
  int Rows(const std::string& speaker) {
    int n = 0;
    for (const LineEntry& line : Lines()) n += line.speaker == speaker;
    return n;
  }
};

// One address entering and leaving over and over never fills the room.
TEST_F(HostileTest, ChurnFromOneAddressLeavesSeatsForOthers) {
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 8; ++i) {
      const std::string nick = "bot" + std::to_string(round) + std::to_string(i);
      const std::string key = Enter(nick, "10.6.6.6");
      Get("Leaving?nick=" + nick + "&wt=" + key + "&color=red&talk=", "10.6.6.6");
    }
  }
  EXPECT_EQ(room->users.Seated(), 0);
  EXPECT_FALSE(Enter("newcomer", "10.0.0.1").empty());
  EXPECT_EQ(room->users.Seated(), 1);
}

// Stays from one /64 count as one address.
TEST_F(HostileTest, AnIPv6NetworkIsOneAddress) {
  for (int i = 0; i < 12; ++i) Enter("six" + std::to_string(i), "2001:db8:1:2::" + std::to_string(i + 1));
  EXPECT_EQ(room->users.Seated(), 8);
  EXPECT_FALSE(Enter("other", "2001:db8:1:3::1").empty());
  EXPECT_EQ(room->users.Seated(), 9);
}

std::string Hex(int n) {
  char text[8];
  std::snprintf(text, sizeof text, "%x", n);
  return text;
}
std::string IPv4(int i) { return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }
std::string OneSlash56(int i) { return "2001:db8:0:1" + Hex(0x100 + i).substr(1) + "::1"; }
std::string OneSlash48(int i) { return "2001:db8:1:" + Hex(i) + "::1"; }

// Machines entering over and over, four entries a millisecond, round the
// addresses they hold; a newcomer enters after `before` of their entries
// and his frame loads after `after` more. His ticket is his for its minute
// whatever the others do: he gets his stay, or, when others' live tickets
// leave no place, a page that asks him to come back, never the ended page.
TEST_F(HostileTest, EntriesFromManyAddressesPutOutNoOnesTicket) {
  enum Outcome { Stays, ComeBack };
  struct Case {
    const char* attack;
    int addresses;
    std::string (*host)(int);
    int before, after;
    const char* victim;
    Outcome outcome;
  };
  const Case cases[] = {
      {"135 addresses", 135, IPv4, 1080, 2000, "10.0.0.1", Stays},
      {"135 /64s of one /56", 135, OneSlash56, 1080, 2000, "10.0.0.1", Stays},
      {"1100 /64s of one /48", 1100, OneSlash48, 8800, 2000, "2001:db8:2::1", Stays},
      {"1100 addresses, each its whole share, after the newcomer", 1100, IPv4, 0, 8800, "10.0.0.1", Stays},
      {"1100 addresses, each its whole share, before the newcomer", 1100, IPv4, 8800, 0, "10.0.0.1", ComeBack},
      {"135 /64s of one /56, the newcomer in its /48", 135, OneSlash56, 1080, 0, "2001:db8:0:2ff::1", ComeBack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attack);
    MakeRoom();
    int entries = 0;
    auto attack = [&](int count) {
      for (int i = 0; i < count; ++i, ++entries) {
        if (entries % 4 == 3) clock.AdvanceMilliseconds(1);
        Get("Default?nick=bot&color=red", c.host(entries % c.addresses));
      }
    };
    attack(c.before);
    std::string refusal;
    const std::string key = EnterPage("newcomer", c.victim, &refusal);
    attack(c.after);
    if (c.outcome == ComeBack) {
      EXPECT_TRUE(key.empty());
      EXPECT_NE(refusal.find("잠시 후에 다시 입장하여 주십시오."), std::string::npos) << refusal;
      continue;
    }
    ASSERT_FALSE(key.empty()) << refusal;
    Get("ODefault?nick=newcomer&wtorg=" + key, c.victim);
    EXPECT_EQ(room->users.Seated(), 1);
  }
}

// A guesser of keys: the ended-stay page, then nothing at all.
TEST_F(HostileTest, WrongKeysAreThrottledPerAddress) {
  int answered = 0;
  for (int i = 0; i < 100; ++i)
    answered += !Get("ODefault?nick=victim&wtorg=" + std::to_string(i), "10.6.6.6").body.empty();
  EXPECT_LT(answered, 50);
  EXPECT_FALSE(Get("ODefault?nick=victim&wtorg=1", "10.0.0.1").body.empty()) << "another address is answered";
  EXPECT_EQ(room->users.count(), 0);
}

// Lines of the helper's phrases: the replies come out of the typist's
// budget, so one line never fills the ring; new stays from the address
// with the wrong key post nothing, and another address still talks.
TEST_F(HostileTest, OneAddressCannotFillTheRing) {
  const std::string phrases = "나갈려+느리+아무도+입장+나갈려+느리+아무도";
  const std::string key = Enter("spam", "10.6.6.6");
  for (int i = 0; i < 3; ++i) Say("spam", key, "10.6.6.6", phrases);
  EXPECT_LE(room->counters.linesPosted.load(), 10u);
  for (int i = 0; i < 7; ++i) Enter("spam" + std::to_string(i), "10.6.6.6");
  for (int i = 0; i < 7; ++i) Say("spam" + std::to_string(i), "1", "10.6.6.6", "flood");
  EXPECT_EQ(Rows("victim"), 0);
  const std::string victim = Enter("victim", "10.0.0.1");
  Say("victim", victim, "10.0.0.1", "hello");
  EXPECT_EQ(Lines().back().text, "hello") << "another address still talks";
}

// 이동 with a script address opens nothing; Config's home page and its
// password are guarded like the supervisor's.
TEST_F(HostileTest, NoAddressRunsScriptAndConfigIsGuarded) {
  const std::string key = Enter("mallory", "10.6.6.6");
  Say("mallory", key, "10.6.6.6", "이동+javascript:alert(1)");
  Say("mallory", key, "10.6.6.6", "이동+JaVa%09Script:alert(1)");
  EXPECT_EQ(room->actions.used()[room->actions.head()].text.find("alert"), std::string::npos);

  auto config = [&](const std::string& pass, const std::string& eurl) {
    return Get("Config?tback=white&ttcolor=orange&back=white&ior=4&tit=t&eurl=" + eurl +
               "&ub=black&uti=black&utt=red&utc=white&wmnow=10&pass=" + pass + "&pass2=")
        .body;
  };
  EXPECT_NE(config("right-one", "javascript:alert(1)").find("환경설정이 끝났습니다."), std::string::npos);
  EXPECT_EQ(room->eurl.find("javascript"), std::string::npos);
  for (int i = 0; i < 20; ++i) config("guess" + std::to_string(i), "http://x");
  EXPECT_NE(config("right-one", "http://x").find("환경설정에 실패했습니다."), std::string::npos);
}

}  // namespace
}  // namespace vesk::testing
