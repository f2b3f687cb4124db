// A hostile user against the room, each case with what a victim sees: the
// ways of taking the room's seats, lines and password, and of running
// script in another user's page, that must not work.
#include <gtest/gtest.h>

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
  // Enters and loads the message frame; answers the key.
  std::string Enter(const std::string& nick, const std::string& host) {
    const std::string frameset = Get("Default?nick=" + nick + "&color=red", host).body;
    const std::string mark = "ODefault?nick=" + nick + "&wtorg=";
    const size_t at = frameset.find(mark);
    if (at == std::string::npos) return "";
    const std::string key = frameset.substr(at + mark.size(), frameset.find('"', at + mark.size()) - at - mark.size());
    Get("ODefault?nick=" + nick + "&wtorg=" + key, host);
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

// A guesser of keys: the ended-stay page, then nothing at all.
TEST_F(HostileTest, WrongKeysAreThrottledPerAddress) {
  int answered = 0;
  for (int i = 0; i < 100; ++i) answered += !Get("ODefault?nick=victim&wtorg=" + std::to_string(i), "10.6.6.6").body.empty();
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
