// The user list: the reaping pass, then the list with marks and count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "room_fixture.h"

namespace vesk::testing {
namespace {

using UserListTest = RoomTest;

std::string UserList(const std::string& count, const std::string& names) {
  return "<HTML lang=ko> <HEAD>\n"
         "<meta http-equiv=\"REFRESH\" content=\"15; URL=vesk.dll?OWho\">\n"
         "<meta http-equiv=\"Pragma\" content=\"no-cache\">\n"
         "<title>접속자</title>"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<link rel=\"stylesheet\" href=\"room.css\"><script src=\"room.js\"></script>"
         "</head>\n"
         "<body TOPMARGIN=0 LEFTMARGIN=0 bgcolor=black link=red vlink=red alink=red > "
         "<h5 role=none>"
         "<TABLE role=none width=100% border=0><TR>\n"
         "<TD role=heading aria-level=1 bgcolor=black width=100% align=center>\n"
         "<a href=\"vesk.dll?OWho\"> <font color=red><B>접속자" +
         count +
         "</B></font> </a> </td>"
         "</TR></table>" +
         names + "</h5></body> </html>";
}

TEST_F(UserListTest, ListShowsMarksAndCountsTheUnlisted) {
  EXPECT_EQ(Get("OWho").body, UserList("(0/40)", ""));

  AddUser("ann", 1, Normal);
  AddUser("bob", 2, RoomMaster);
  AddUser("cat", 3, Supervisor);
  AddUser("dan", 4, NoWhisper);
  AddUser("eve", 5, Trusted);
  AddUser("fay", 6, Away);
  AddUser("gus", 7, UserStatus{6});
  AddUser("hal", 8, Frozen);
  AddUser("ivy", 9, Expelled);
  room->maxUsers = 12;
  EXPECT_EQ(Get("OWho").body, UserList("(8/12)",
                                       "<font color=white>&nbsp;ann</font> <br>"
                                       "<font color=white>&nbsp;@bob</font> <br>"
                                       "<font color=white>&nbsp;@cat</font> <br>"
                                       "<font color=white>&nbsp;$dan</font> <br>"
                                       "<font color=white>&nbsp;*eve</font> <br>"
                                       "<font color=white>&nbsp;%fay</font> <br>"
                                       "<font color=white>&nbsp;#hal</font> <br>"));
}

struct Seed {
  const char* nick;
  int minutesAgo;
  UserStatus status = Normal;
};

struct ReapCase {
  const char* what;
  std::vector<Seed> seeds;
  std::vector<std::string> remaining;  // row order after the pass
};

const ReapCase kReapCases[] = {
    {"one minute idle stays, two go", {{"ann", 1}, {"bob", 2}}, {"ann"}},
    {"rows 1 and 3 stale", {{"ann", 2}, {"bob", 0}, {"cat", 5}}, {"bob"}},
    {"moved last row is stale too", {{"ann", 0}, {"bob", 3}, {"cat", 0}, {"dan", 9}}, {"ann", "cat"}},
    {"moved last row has left", {{"ann", 4}, {"bob", 0}, {"cat", 0, Left}}, {"bob"}},
    {"left goes while fresh", {{"ann", 0, Left}, {"bob", 0}}, {"bob"}},
    {"no name goes", {{"", 0}, {"bob", 0}}, {"bob"}},
    {"expelled and 6 stay while fresh", {{"ann", 0, Expelled}, {"bob", 1, UserStatus{6}}}, {"ann", "bob"}},
    {"the only row", {{"ann", 2}}, {}},
    {"all stale", {{"ann", 2}, {"bob", 3}, {"cat", 4}}, {}},
};

TEST_F(UserListTest, ReapingRemovesIdleLeftAndNamelessRows) {
  for (const ReapCase& c : kReapCases) {
    MakeRoom();
    for (const Seed& seed : c.seeds) {
      room->users.Seen(AddUser(seed.nick, 100, seed.status), clock.ElapsedMinutes() - seed.minutesAgo);
    }
    Get("OWho");
    ASSERT_EQ(room->users.count(), static_cast<int32_t>(c.remaining.size())) << c.what;
    for (size_t i = 0; i < c.remaining.size(); ++i) {
      EXPECT_EQ(room->users[i + 1].nick, c.remaining[i]) << c.what;
    }
    for (size_t row = c.remaining.size() + 1; row <= kMaxUserCount; ++row) {
      const UserEntry& cleared = room->users[row];
      EXPECT_TRUE(cleared.nick.empty() && cleared.host.empty() && cleared.awayMessage.empty() &&
                  cleared.status == Normal && cleared.wtorg == 0 && cleared.lastSeen == 0)
          << c.what << ", row " << row;
    }
  }
}

TEST_F(UserListTest, MovedUserKeepsEverything) {
  UserEntry& ann = AddUser("ann");
  room->users.Seen(ann, ann.lastSeen - 2);
  UserEntry& bob = AddUser("bob", 77, Away, "10.2.2.2");
  bob.awayMessage = "brb";
  int64_t seen = bob.lastSeen;
  Get("OWho");
  ASSERT_EQ(room->users.count(), 1);
  const UserEntry& moved = room->users[1];
  EXPECT_EQ(moved.nick, "bob");
  EXPECT_EQ(moved.awayMessage, "brb");
  EXPECT_EQ(moved.host, "10.2.2.2");
  EXPECT_EQ(moved.status, Away);
  EXPECT_EQ(moved.wtorg, 77);
  EXPECT_EQ(moved.lastSeen, seen);
}

// Idleness is counted in real minutes from the message frame's last load.
TEST_F(UserListTest, IdleUserGoesAfterTwoMinutesEvenAcrossAMonth) {
  struct IdleCase {
    int month, day, hour, minute, second;
  };
  const IdleCase cases[] = {
      {12, 3, 9, 5, 7},
      {1, 31, 23, 59, 30},  // the day of the month starts again at 1
      {4, 30, 23, 59, 0},
  };
  for (const IdleCase& t : cases) {
    MakeRoom();
    clock.Set(2027, t.month, t.day, t.hour, t.minute, t.second);
    Admit("abc", 1);
    Get("ODefault?nick=abc&wtorg=1");
    ASSERT_EQ(room->users.count(), 1);

    clock.AdvanceSeconds(60 - t.second + 59);  // next minute, :59
    Get("OWho");
    EXPECT_EQ(room->users.count(), 1) << t.month << "/" << t.day;
    clock.AdvanceSeconds(1);  // two minutes on
    Get("OWho");
    EXPECT_EQ(room->users.count(), 0) << t.month << "/" << t.day;
  }
}

}  // namespace
}  // namespace vesk::testing
