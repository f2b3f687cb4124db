// Entering the room: the framesets with the entry key and minute, the
// duplicate and full-room pages.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "markup/room_head.h"
#include "refusal_page.h"
#include "room_fixture.h"

namespace vesk::testing {
namespace {

using EnteringTest = RoomTest;

// The frameset for nick abc, colour red, entered at 09:05:07 on Thursday
// the 3rd: wt 4865 (5 + 540 + 4320), wtorg 307 (7 + 300).
const std::string kHeadStart =
    "<html lang=\"ko\"> <head><title>Lorvia Pendaro</title>"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<script src=\"room.js\"></script>";
// The stay's own address takes the entry post's place, for a reload.
std::string Head(int left) {
  return kHeadStart +
         "<script>history.replaceState(null, \"\", \"vesk.dll?ORoom?nick=abc&wt=4865&wtorg=307"
         "&color=red&left=" +
         std::to_string(left) + "\");</script> </head>\n";
}
const std::string kUserListColumn =
    "<frameset rows=\"60%, 40%\" cols=\"1*\"  border=\"0\">\n"
    "<frame src=\"vesk.dll?OWho\" name=\"umain\" title=\"접속자\" marginwidth=\"0\" marginheight=\"0\">\n"
    "<frame src=\"lchat.htm\" name=\"utemp\" title=\"안내\" marginwidth=\"0\" marginheight=\"0\">\n"
    "</frameset>";
const std::string kChatColumn =
    "<frameset rows=\"85%, 15%\" cols=\"1*\"  border=\"0\">\n"
    "<frame src=\"vesk.dll?ODefault?nick=abc&wtorg=307\" name=\"cmain\" title=\"대화\" marginwidth=\"0\" "
    "marginheight=\"0\">\n"
    "<frame src=\"vesk.dll?Chat2?nick=abc&wt=4865&wtorg=307&color=red&talk=입장(Thursday,09:05)\" "
    "name=\"cdown\" title=\"대화 입력\" marginwidth=\"0\" marginheight=\"0\">\n"
    "</frameset>";
const std::string kTail =
    "</frameset>"
    "<body bgcolor=\"#FFFFFF\" text=\"#000000\" link=\"#0000FF\" vlink=\"#800080\" alink=\"#FF0000\">\n"
    "</body> </html>";

const std::string kDefaultFrameset =
    Head(1) + "<frameset cols=\"20%, 80%\" rows=\"1*\"  border=\"0\">\n" + kUserListColumn + kChatColumn + kTail;
const std::string kDefault2Frameset =
    Head(0) + "<frameset cols=\"80%, 20%\" rows=\"1*\"  border=\"0\">\n" + kChatColumn + kUserListColumn + kTail;

bool IsFrameset(const std::string& body) {
  return body.rfind(kHeadStart, 0) == 0 && body.find("</head>\n<frameset") != std::string::npos;
}

// The frameset with its random entry key written as 307, the key the
// expected pages carry; the key must be the same in both frame addresses.
std::string WithKey307(std::string body) {
  const size_t at = body.find("wtorg=") + 6;
  const std::string key = body.substr(at, body.find_first_not_of("0123456789", at) - at);
  const std::string marked = "wtorg=" + key;
  for (size_t found = body.find(marked); found != std::string::npos; found = body.find(marked, found)) {
    body.replace(found, marked.size(), "wtorg=307");
  }
  return body;
}

TEST_F(EnteringTest, FramesetsDifferOnlyInColumnOrder) {
  EXPECT_EQ(WithKey307(Get("Default?nick=abc&color=red").body), kDefaultFrameset);
  EXPECT_EQ(WithKey307(Get("Default2?nick=abc&color=red").body), kDefault2Frameset);
  // The request that names no command enters too.
  EXPECT_EQ(WithKey307(Get("nick=abc&color=red").body), kDefaultFrameset);
}

// The minute comes from the clock; the key is random, the same in both
// frame addresses, and never the second of the hour.
TEST_F(EnteringTest, EntryMinuteComesFromTheClockAndTheKeyIsDrawn) {
  struct TimeCase {
    int day, hour, minute, second;
    int wt;
  };
  const TimeCase cases[] = {
      {3, 9, 5, 7, 4865},
      {3, 10, 0, 0, 4920},
      {1, 0, 0, 0, 1440},
      {31, 23, 59, 59, 46079},
  };
  for (const TimeCase& t : cases) {
    clock.Set(2026, 12, t.day, t.hour, t.minute, t.second);
    std::string body = Get("Default2?nick=abc&color=red").body;
    const size_t at = body.find("ODefault?nick=abc&wtorg=") + 24;
    const std::string key = body.substr(at, body.find('"', at) - at);
    const long long value = std::stoll(key);
    EXPECT_GE(value, 1) << body;
    EXPECT_LE(value, 2147483647) << body;
    EXPECT_NE(body.find("Chat2?nick=abc&wt=" + std::to_string(t.wt) + "&wtorg=" + key + "&"), std::string::npos)
        << body;
  }
}

TEST_F(EnteringTest, EntryLeavesTheRoomUnchanged) {
  Get("Default?nick=abc&color=red");
  // Both are served: neither message frame has registered yet.
  EXPECT_TRUE(IsFrameset(Get("Default?nick=abc&color=red").body));
  EXPECT_EQ(room->users.count(), 0);
  EXPECT_EQ(room->lines.head(), 12);
}

// Only a key an entry gave registers a stay, for its nickname and address
// and within a minute; the frameset's own address shows the stay again on
// a reload, without a second announcement.
TEST_F(EnteringTest, OnlyAKeyTheEntryGaveRegistersAStay) {
  const std::string frameset = Get("Default?nick=abc&color=red", "10.0.0.1").body;
  const size_t at = frameset.find("wtorg=") + 6;
  const std::string key = frameset.substr(at, frameset.find_first_not_of("0123456789", at) - at);
  const std::string room_ = "ORoom?nick=abc&wt=4865&wtorg=" + key + "&color=red&left=1";
  struct Load {
    const char* who;
    std::string query;
    std::string host;
    bool registers;
  };
  const Load loads[] = {
      {"a made-up key", "ODefault?nick=abc&wtorg=12345", "10.0.0.1", false},
      {"another nickname", "ODefault?nick=abd&wtorg=" + key, "10.0.0.1", false},
      {"another address", "ODefault?nick=abc&wtorg=" + key, "10.0.0.2", false},
      {"the stay itself", "ODefault?nick=abc&wtorg=" + key, "10.0.0.1", true},
  };
  for (const Load& load : loads) {
    const std::string page = Get(load.query, load.host).body;
    EXPECT_EQ(page.find("이 입장은 끝났습니다.") == std::string::npos, load.registers) << load.who;
    EXPECT_EQ(room->users.count(), load.registers ? 1 : 0) << load.who;
  }
  // A reload of the room: the same frameset, with no announcement to post.
  const std::string again = Get(room_, "10.0.0.1").body;
  EXPECT_TRUE(IsFrameset(again)) << again;
  EXPECT_NE(again.find("talk=\""), std::string::npos) << again;
  EXPECT_NE(Get(room_, "10.0.0.2").body.find("이 입장은 끝났습니다."), std::string::npos);

  // A key unused for a minute is gone.
  Get("Default?nick=late&color=red", "10.0.0.1");
  const std::string late = Get("Default?nick=late&color=red", "10.0.0.1").body;
  const size_t lateAt = late.find("wtorg=") + 6;
  const std::string lateKey = late.substr(lateAt, late.find_first_not_of("0123456789", lateAt) - lateAt);
  clock.AdvanceSeconds(61);
  EXPECT_NE(Get("ODefault?nick=late&wtorg=" + lateKey, "10.0.0.1").body.find("이 입장은 끝났습니다."),
            std::string::npos);
}

TEST_F(EnteringTest, PresentNicknameGetsTheDuplicatePage) {
  room->eurl = "http://home.example.org";
  AddUser("abc");
  EXPECT_EQ(Get("Default?nick=abc&color=red").body, RefusalPage(kDuplicateMessage, "http://home.example.org"));
  EXPECT_EQ(Get("Default2?nick=abc&color=red").body, RefusalPage(kDuplicateMessage, "http://home.example.org"));
  // Another letter case is another nickname.
  EXPECT_TRUE(IsFrameset(Get("Default?nick=ABC&color=red").body));
}

// A row that has left holds neither its nickname nor its seat; an expelled
// one keeps its nickname (its page needs the row) but not its seat.
TEST_F(EnteringTest, LeftAndExpelledRowsTakeNoSeat) {
  AddUser("abc", 100, Left);
  EXPECT_TRUE(IsFrameset(Get("Default?nick=abc&color=red").body));
  AddUser("exp", 100, Expelled);
  EXPECT_EQ(Get("Default?nick=exp&color=red").body, RefusalPage(kDuplicateMessage));
  room->maxUsers = 2;
  AddUser("one");
  EXPECT_TRUE(IsFrameset(Get("Default?nick=two&color=red").body));
}

TEST_F(EnteringTest, DuplicateTestComesBeforeCapacity) {
  room->maxUsers = 1;
  AddUser("abc");
  EXPECT_EQ(Get("Default?nick=abc&color=red").body, RefusalPage(kDuplicateMessage));
}

TEST_F(EnteringTest, FullRoomPageShowsCountAndCapacity) {
  room->eurl = "http://home.example.org";
  for (int i = 1; i < 40; ++i) AddUser("user" + std::to_string(i));
  EXPECT_TRUE(IsFrameset(Get("Default?nick=abc&color=red").body));

  AddUser("user40");
  const std::string full =
      "<html lang=ko> <head><title>Lorvia Pendaro</title>" + std::string(kRoomHead) +
      " </head>\n"
      "<body bgcolor=\"#FFFFFF\" text=\"#000000\" link=\"#0000FF\" vlink=\"#800080\" alink=\"#FF0000\">\n"
      "<br><br><br><br><br>"
      "<center>방안에 있는 사람의 수가 40명으로<br> 방의 인원 제한수 40명을 넘어 입장하실 수 없습니다.<br><br><br><br>"
      "<a href=\"http://home.example.org\" target=_top>[홈페이지]</a>"
      "<a href=\"" +
      std::string(PortalChatUrl) +
      "\" target=_top>[펜다로]</a>"
      "</body> </html>";
  EXPECT_EQ(Get("Default?nick=abc&color=red").body, full);
  EXPECT_EQ(Get("Default2?nick=abc&color=red").body, full);
}

// An entry that names the key its browser kept of the nickname's open stay,
// from that stay's address, takes the stay over: the row goes on under a
// new key with its status and nothing announced, and the old key's pages
// end. Any other entry of a present nickname is refused as before.
TEST_F(EnteringTest, KeptKeyTakesTheOpenStayOver) {
  struct Entry {
    const char* who;
    std::string command;  // with its fields, the kept key as KEY
    std::string host;
    bool takesOver;
  };
  const Entry entries[] = {
      {"the kept key", "OTakeOver?nick=abc&color=blue&wtorg=KEY&left=1", "10.0.0.1", true},
      {"the kept key, list on the right", "OTakeOver?nick=abc&color=blue&wtorg=KEY&left=0", "10.0.0.1", true},
      {"another key", "OTakeOver?nick=abc&color=blue&wtorg=1&left=1", "10.0.0.1", false},
      {"no key", "OTakeOver?nick=abc&color=blue&wtorg=&left=1", "10.0.0.1", false},
      {"the address alone", "Default?nick=abc&color=blue", "10.0.0.1", false},
      {"the kept key from another address", "OTakeOver?nick=abc&color=blue&wtorg=KEY&left=1", "10.0.0.2", false},
  };
  for (const Entry& entry : entries) {
    MakeRoom();
    const std::string entered = Get("Default?nick=abc&color=red", "10.0.0.1").body;
    const size_t at = entered.find("wtorg=") + 6;
    const std::string kept = entered.substr(at, entered.find_first_not_of("0123456789", at) - at);
    ASSERT_TRUE(Get("ODefault?nick=abc&wtorg=" + kept, "10.0.0.1").body.find("<meta http-equiv=\"REFRESH\"") !=
                std::string::npos);
    UserEntry& abc = room->users[1];
    ASSERT_EQ(abc.status, RoomMaster);  // alone in the room
    auto stream = std::make_unique<FakeHost>("GET", "OStream?nick=abc&wtorg=" + kept + "&last=");
    stream->remoteHost("10.0.0.1").RunOn(*room);
    stream->DeliverCompletions();
    const int head = room->lines.head();

    std::string command = entry.command;
    if (const size_t mark = command.find("KEY"); mark != std::string::npos) command.replace(mark, 3, kept);
    const std::string page = Get(command, entry.host).body;
    stream->DeliverCompletions();
    const bool ended = stream->streamed().find("event: end") != std::string::npos;
    const std::string oldFrame = Get("ODefault?nick=abc&wtorg=" + kept, "10.0.0.1").body;
    EXPECT_EQ(room->users.count(), 1) << entry.who;
    EXPECT_EQ(room->lines.head(), head) << entry.who << ": nothing announced";
    EXPECT_EQ(abc.status, RoomMaster) << entry.who;
    EXPECT_EQ(ended, entry.takesOver) << entry.who << ": the old key's stream";
    EXPECT_EQ(oldFrame.find("이 입장은 끝났습니다.") != std::string::npos, entry.takesOver) << entry.who;
    if (!entry.takesOver) {
      EXPECT_EQ(page, RefusalPage(kDuplicateMessage)) << entry.who;
      EXPECT_EQ(std::to_string(abc.wtorg), kept) << entry.who;
      stream->Leave();
      continue;
    }
    ASSERT_TRUE(IsFrameset(page)) << entry.who << "\n" << page;
    const std::string newKey = std::to_string(abc.wtorg);
    EXPECT_NE(newKey, kept) << entry.who;
    EXPECT_NE(page.find("vesk.dll?ODefault?nick=abc&wtorg=" + newKey + "\""), std::string::npos) << entry.who;
    EXPECT_NE(page.find("&color=blue&talk=\""), std::string::npos) << entry.who << ": no announcement";
    EXPECT_EQ(page.find("&left=1") != std::string::npos, entry.command.find("left=1") != std::string::npos)
        << entry.who;
    EXPECT_NE(Get("ODefault?nick=abc&wtorg=" + newKey, "10.0.0.1").body.find("<meta http-equiv=\"REFRESH\""),
              std::string::npos)
        << entry.who;
  }
}

// Each try costs the address as a frame load with a wrong key does: a
// guesser runs out long before it finds the key.
TEST_F(EnteringTest, TakingOverIsNoWayToGuessKeys) {
  AddUser("abc", 307);
  for (int i = 0; i < 40; ++i) Get("OTakeOver?nick=abc&color=red&wtorg=" + std::to_string(1000 + i) + "&left=1");
  EXPECT_EQ(Get("OTakeOver?nick=abc&color=red&wtorg=307&left=1").body, RefusalPage(kDuplicateMessage));
  clock.AdvanceSeconds(20);
  EXPECT_TRUE(IsFrameset(Get("OTakeOver?nick=abc&color=red&wtorg=307&left=1").body));
}

// A nickname no stay holds is entered as Default enters it, whatever key.
TEST_F(EnteringTest, TakingOverAFreeNicknameEntersIt) {
  EXPECT_EQ(WithKey307(Get("OTakeOver?nick=abc&color=red&wtorg=99&left=1").body), kDefaultFrameset);
  EXPECT_EQ(WithKey307(Get("OTakeOver?nick=abc&color=red&wtorg=99&left=0").body), kDefault2Frameset);
  AddUser("exp", 100, Expelled);
  room->users[1].expelledKey = 100;
  room->users[1].wtorg = 0;
  EXPECT_EQ(Get("OTakeOver?nick=exp&color=red&wtorg=100&left=1").body, RefusalPage(kDuplicateMessage));
  EXPECT_EQ(Get("OTakeOver?nick=exp&color=red&wtorg=0&left=1").body, RefusalPage(kDuplicateMessage));
}

TEST_F(EnteringTest, BadFieldsGetTheCheckPageAndNoFrameset) {
  EXPECT_EQ(Get("Default?nick=ab&color=red").body, RefusalPage(kNickLengthMessage));
  EXPECT_EQ(Get("Default2?nick=abc&color=x+y").body, RefusalPage(kColorMessage));
}

}  // namespace
}  // namespace vesk::testing
