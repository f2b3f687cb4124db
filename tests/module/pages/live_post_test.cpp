// The live page's post (OPost): each line goes through the checks and talk
// stages of the talk form's post (ODefault2), so the room afterwards is the
// same; the answer is a short status in the room's CP949, never a frame.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "room_fixture.h"

namespace vesk::testing {
namespace {

// How the room stands before the line.
enum class Before { Present, Frozen, Expelled, Banned, LastLineOfBudget, JustSpoke, WordListed };

struct PostCase {
  const char* what;
  Before before;
  std::string nick;
  std::string key;
  std::string talk;
  std::string status;  // OPost's whole answer
};

const PostCase kCases[] = {
    {"a line", Before::Present, "abc", "307", "hello", "taken"},
    {"a whisper", Before::Present, "abc", "307", "bob psst", "taken"},
    {"a talk command", Before::Present, "abc", "307", "잠수 곧 올게요", "taken"},
    {"the helper's word", Before::Present, "abc", "307", "도움", "taken"},
    {"a line of 220 bytes", Before::Present, "abc", "307", std::string(220, 'x'), "taken"},
    {"a line too long", Before::Present, "abc", "307", std::string(221, 'x'),
     "refused\n너무 긴 문장을 입력하셨습니다. 허용되는 문장의 길이는 220자 입니다."},
    {"a room's name", Before::Present, "도우미", "307", "hello",
     "refused\n귀하의 접속 대화명이 정상적이지 않습니다. 같은 문제가 계속 발생한다면 영문 대화명으로 입장하여 "
     "주시기 바랍니다."},
    {"a banned address", Before::Banned, "abc", "307", "hello",
     "refused\n귀하의 IP Address는 사이폴에 의하여 접속이 금지된 IP Address 입니다."},
    {"flood control", Before::LastLineOfBudget, "abc", "307", "one more", "flood"},
    {"slow mode, a line too soon", Before::JustSpoke, "abc", "307", "one more", "slow"},
    {"a word of the word list", Before::WordListed, "abc", "307", "you T.R.O.L.L",
     "refused\n이 줄에는 대화방에서 쓸 수 없는 말이 들어 있어 전해지지 않았습니다. 고쳐서 다시 입력해 주십시오."},
    {"a frozen stay", Before::Frozen, "abc", "307", "hello", "taken"},
    {"another key", Before::Present, "abc", "308", "hello", "ended"},
    {"a key too long, read as Chat reads it", Before::Present, "abc", std::string(51, '0') + "307", "hello", "taken"},
    {"an expelled stay", Before::Expelled, "abc", "307", "hello", "ended"},
};

class LivePostTest : public RoomTest {
 protected:
  void Prepare(Before before) {
    limits.floodLines = before == Before::LastLineOfBudget ? 1 : 0;
    if (before == Before::WordListed) {
      // A room whose folder has a word list.
      const std::string folder = ::testing::TempDir() + "vesk_live_words_" + std::to_string(getpid());
      mkdir(folder.c_str(), 0700);
      std::ofstream(folder + "/words.txt", std::ios::binary) << "troll\n";
      MakeRoom(folder + "/pendaro.cfg");
      std::remove((folder + "/words.txt").c_str());
      rmdir(folder.c_str());
    } else {
      MakeRoom();
    }
    UserEntry& abc = AddUser("abc", 307);
    AddUser("bob", 5, Normal, "10.0.0.2");
    if (before == Before::Frozen) room->users.SetStatus(abc, Frozen);
    if (before == Before::Banned) room->bans.Add("x", "127.0.0.1");
    if (before == Before::Expelled) {
      room->users.SetStatus(abc, Expelled);
      abc.expelledKey = abc.wtorg;
      abc.wtorg = 0;
    }
    if (before == Before::JustSpoke) room->slowSeconds = 30;
    if (before == Before::LastLineOfBudget || before == Before::JustSpoke) {
      Post("OPost", "nick=abc&wtorg=307&color=red&talk=first");
    }
  }

  // What a post can change: the lines, the whispers, the table and the
  // counts.
  std::string Room() const {
    std::string out;
    for (const LineEntry& line : Lines()) out += line.speaker + "|" + line.color + "|" + line.text + "\n";
    room->whispers.ForEachFromNewest([&](const LineEntry& w) {
      if (w.counter > 0) out += "w " + w.speaker + ">" + w.target + "|" + w.text + "\n";
    });
    for (const UserEntry& user : std::as_const(room->users).Listed()) {
      out += "u " + std::string(std::string_view(user.nick)) + " " +
             std::to_string(static_cast<int32_t>(UserStatus(user.status))) + " " + user.awayMessage + "\n";
    }
    for (const auto& count : room->counters.refusals) out += std::to_string(count.load()) + " ";
    return out + std::to_string(room->counters.linesPosted.load()) + " " +
           std::to_string(room->counters.floodDrops.load()) + " " + std::to_string(room->counters.wordRefusals.load());
  }
};

TEST_F(LivePostTest, AnswersTheStatusAndChangesTheRoomAsTheTalkFormsPost) {
  for (const PostCase& t : kCases) {
    const std::string fields =
        "nick=" + PercentEncoded(t.nick) + "&wtorg=" + t.key + "&color=red&talk=" + PercentEncoded(t.talk);
    Prepare(t.before);
    Post("ODefault2", fields + "&wt=4865&talk2=");
    const std::string afterFrame = Room();

    Prepare(t.before);
    const Response posted = Post("OPost", fields);
    EXPECT_EQ(posted.statusLine, "200 OK") << t.what;
    EXPECT_EQ(posted.headerText, "Content-Type: text/plain; charset=EUC-KR\r\n") << t.what;
    EXPECT_EQ(posted.body, t.status) << t.what;
    EXPECT_EQ(Room(), afterFrame) << t.what;
  }
}

// A guesser of keys gets nothing to read, as from the frame and the stream.
TEST_F(LivePostTest, AddressThatKeepsNamingNoStayGetsNoContent) {
  AddUser("abc", 307);
  std::string last;
  for (int i = 0; i < 41; ++i)
    last = Post("OPost", "nick=abc&wtorg=" + std::to_string(1000 + i) + "&color=red&talk=hi").statusLine;
  EXPECT_EQ(last, "204 No Content");
  EXPECT_EQ(Post("OPost", "nick=abc&wtorg=307&color=red&talk=hi").body, "taken");
}

}  // namespace
}  // namespace vesk::testing
