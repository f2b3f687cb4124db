// Floods that stay within every address's budget, each case with what a
// victim then sees in the next message frame he loads; and the room that
// talks at a person's pace, which flood control must never touch.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "room_fixture.h"

namespace vesk::testing {
namespace {

struct Stay {
  std::string nick;
  std::string key;
  std::string host;
};

class FloodTest : public RoomTest {
 protected:
  FloodTest() {
    limits = StayLimits{};  // the product's defaults
    MakeRoom();
  }

  // Enters as a browser does: the message frame, then the input frame,
  // which posts the entry announcement (and the helper greets).
  Stay Enter(const std::string& nick, const std::string& host) {
    const std::string frameset = Get("Default?nick=" + nick + "&color=red", host).body;
    const std::string mark = "ODefault?nick=" + nick + "&wtorg=";
    const size_t at = frameset.find(mark);
    const size_t input = frameset.find("Chat2?");
    EXPECT_TRUE(at != std::string::npos && input != std::string::npos) << nick << " from " << host;
    if (at == std::string::npos || input == std::string::npos) return {nick, "", host};
    const size_t from = at + mark.size();
    Stay stay{nick, frameset.substr(from, frameset.find('"', from) - from), host};
    Frame(stay);
    Get(frameset.substr(input, frameset.find('"', input) - input), host);
    return stay;
  }
  // A line typed into the talk form.
  void Say(const Stay& stay, const std::string& talk) {
    Post("ODefault2",
         "nick=" + stay.nick + "&wt=1&wtorg=" + stay.key + "&color=red&talk=" + talk + "&talk2=", stay.host);
  }
  std::string Frame(const Stay& stay) {
    return Get("ODefault?nick=" + stay.nick + "&wtorg=" + stay.key, stay.host).body;
  }

  // Stays from addresses of their own: prefix.1, prefix.2, ...
  std::vector<Stay> Crowd(const std::string& name, int count, const std::string& prefix) {
    std::vector<Stay> crowd;
    for (int i = 1; i <= count; ++i) crowd.push_back(Enter(name + std::to_string(i), prefix + "." + std::to_string(i)));
    return crowd;
  }
};

bool Shows(const std::string& frame, const std::string& text) { return frame.find(text) != std::string::npos; }

// The victim is at 10.0.0.1, his reader at 10.0.0.2; each attack runs
// between the victim's line and the reader's next frame (4 s at most), its
// stays entered a while before.
struct FloodCase {
  const char* attack;
  std::function<void(const Stay& victim, const Stay& reader)> run;
  const char* readerSees;
};

TEST_F(FloodTest, TheReaderStillSeesTheVictim) {
  const FloodCase cases[] = {
      // Each address sends its whole budget at once, then every line its
      // budget gives back; the victim speaks once the flood is under way.
      {"twenty addresses, each within its budget",
       [&](const Stay& victim, const Stay&) {
         const std::vector<Stay> flood = Crowd("bot", 20, "10.6.0");
         clock.AdvanceSeconds(15);
         for (int i = 0; i < 10; ++i) {
           for (const Stay& bot : flood) Say(bot, "flood");
         }
         clock.AdvanceSeconds(1);
         Say(victim, "victim-line");
         for (int step = 0; step < 40; ++step) {
           clock.AdvanceMilliseconds(100);
           for (const Stay& bot : flood) Say(bot, "flood");
         }
       },
       "victim-line"},
      // Twenty public lines used up a whisper's life.
      {"two addresses after a whisper",
       [&](const Stay& victim, const Stay& reader) {
         const Stay a = Enter("bota", "10.6.0.1");
         const Stay b = Enter("botb", "10.6.0.2");
         clock.AdvanceSeconds(15);
         Say(victim, reader.nick + "+whispered-secret");
         for (int i = 0; i < 10; ++i) {
           Say(a, "flood");
           Say(b, "flood");
         }
       },
       "whispered-secret"},
      // Every phrase of the helper drew a reply.
      {"one line of helper phrases",
       [&](const Stay& victim, const Stay& reader) {
         const Stay bot = Enter("bot", "10.6.0.1");
         clock.AdvanceSeconds(15);
         Say(victim, "victim-line");
         for (int i = 0; i < 3; ++i) Say(reader, "reply" + std::to_string(i));
         Say(bot, "나갈려+느리+아무도+입장+도와+나가+초보자+새끼+씨팔+씨발");
       },
       "victim-line"},
      // The victim's neighbour shares the attacker's address, as behind
      // one router.
      {"a flood from the neighbour's own address",
       [&](const Stay&, const Stay&) {
         const Stay bot = Enter("bot", "10.7.7.7");
         const Stay neighbour = Enter("neighbour", "10.7.7.7");
         clock.AdvanceSeconds(15);
         for (int i = 0; i < 12; ++i) Say(bot, "flood");
         Say(neighbour, "neighbour-line");
       },
       "neighbour-line"},
      // No attack: eight people behind one router, three quick lines each.
      {"eight people behind one router",
       [&](const Stay&, const Stay&) {
         std::vector<Stay> office;
         for (int i = 1; i <= 8; ++i) office.push_back(Enter("desk" + std::to_string(i), "10.7.7.7"));
         clock.AdvanceSeconds(15);
         for (const Stay& desk : office) {
           for (int i = 1; i <= 3; ++i) Say(desk, desk.nick + "-line" + std::to_string(i));
         }
       },
       "desk8-line3"},
  };
  for (const FloodCase& c : cases) {
    MakeRoom();
    const Stay victim = Enter("victim", "10.0.0.1");
    const Stay reader = Enter("reader", "10.0.0.2");
    c.run(victim, reader);
    EXPECT_TRUE(Shows(Frame(reader), c.readerSees)) << c.attack;
  }
}

// Each line the room refuses is answered, once, as the address's budget
// answers: the writer is told why.
TEST_F(FloodTest, ALineTheRoomRefusesIsAnswered) {
  const std::vector<Stay> flood = Crowd("bot", 20, "10.6.0");
  for (int i = 0; i < 10; ++i) {
    for (const Stay& bot : flood) Say(bot, "flood");
  }
  EXPECT_GT(room->counters.floodDrops.load(), 0u);
  const std::string frame = Frame(flood.back());
  const std::string notice = "도우미(귓속말) : 지금 대화방에 한꺼번에 너무 많은 줄이 올라와서";
  EXPECT_TRUE(Shows(frame, notice));
  EXPECT_EQ(frame.find(notice), frame.rfind(notice));
}

// A whisper its reader has been shown, or has left unseen for the longest
// a whisper waits, ages as it always did: twenty public lines and it is
// gone.
TEST_F(FloodTest, AWhisperAgesOnceShownOrAfterItsWait) {
  const Stay victim = Enter("victim", "10.0.0.1");
  const Stay reader = Enter("reader", "10.0.0.2");
  const std::vector<Stay> crowd = Crowd("user", 20, "10.1.0");
  Say(victim, "reader+first-secret");
  EXPECT_TRUE(Shows(Frame(reader), "first-secret"));
  for (const Stay& user : crowd) Say(user, "hello");
  EXPECT_FALSE(Shows(Frame(reader), "first-secret"));

  clock.AdvanceSeconds(10);
  Say(victim, "reader+second-secret");
  clock.AdvanceMilliseconds(kWhisperKept);
  for (const Stay& user : crowd) Say(user, "hello");
  EXPECT_FALSE(Shows(Frame(reader), "second-secret"));
}

// Forty people from addresses of their own, each a line every two to four
// seconds for a minute, one line in four with a word the helper answers:
// nothing is refused.
TEST_F(FloodTest, APersonsPaceNeverMeetsTheRoomsRate) {
  const std::vector<Stay> people = Crowd("user", 40, "10.1.0");
  const std::string talk[] = {"hello", "how+are+you", "ok", "아무도+없나요"};
  const int64_t pauses[] = {2000, 3000, 4000};
  std::vector<int64_t> next;
  std::vector<int> said(people.size());
  for (size_t i = 0; i < people.size(); ++i) next.push_back(static_cast<int64_t>(i) * 75);
  const uint64_t before = room->counters.linesPosted.load();
  for (int64_t now = 0; now < 60000; now += 50) {
    for (size_t i = 0; i < people.size(); ++i) {
      if (next[i] > now) continue;
      Say(people[i], talk[said[i] % 4]);
      next[i] += pauses[(static_cast<size_t>(said[i]) + i) % 3];
      ++said[i];
    }
    clock.AdvanceMilliseconds(50);
  }
  uint64_t rows = 0;  // each line, and the helper's reply to one in four
  for (int n : said) rows += static_cast<uint64_t>(n + n / 4);
  EXPECT_EQ(room->counters.floodDrops.load(), 0u);
  EXPECT_EQ(room->counters.linesPosted.load() - before, rows);
}

// Flood control off, as the benchmarks run the room: every line of every
// address goes in, however fast.
TEST_F(FloodTest, FloodControlOffTakesEveryLine) {
  limits.floodLines = 0;
  MakeRoom();
  const std::vector<Stay> crowd = Crowd("bot", 20, "10.6.0");
  const uint64_t before = room->counters.linesPosted.load();
  for (int i = 0; i < 50; ++i) {
    for (const Stay& bot : crowd) Say(bot, "line");
  }
  EXPECT_EQ(room->counters.linesPosted.load() - before, 1000u);
  EXPECT_EQ(room->counters.floodDrops.load(), 0u);
}

}  // namespace
}  // namespace vesk::testing
