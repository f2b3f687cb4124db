// Whoin: the compact view of who is in the room, for pages outside it.
#include <gtest/gtest.h>

#include <string>

#include "room_fixture.h"

namespace vesk::testing {
namespace {

using WhoinTest = RoomTest;

std::string Whoin(const std::string& name, const std::string& paragraph) {
  return "<HTML><HEAD>\n"
         "<meta http-equiv=\"REFRESH\" content=\"30; URL=vesk.dll?Whoin?name=" +
         name +
         "\">\n"
         "<title></title>"
         "</head>\n"
         "<body  TOPMARGIN=0 LEFTMARGIN=0 bgcolor=white text=black>\n"
         "<h5>" +
         paragraph + "</h5></body> </html>";
}

TEST_F(WhoinTest, PageListsMarkedNamesInRowOrder) {
  EXPECT_EQ(Get("Whoin?name=lobby").body, Whoin("lobby", "lobby(0/40) : \n"));

  AddUser("bob", 1, RoomMaster);
  AddUser("ann", 2, Normal);
  AddUser("cat", 3, Left);
  AddUser("dan", 4, Away);
  AddUser("eve", 5, Expelled);
  AddUser("fay", 6, UserStatus{6});
  AddUser("gus", 7, Frozen);
  AddUser("hal", 8, Supervisor);
  AddUser("ivy", 9, NoWhisper);
  AddUser("jay", 10, Trusted);
  EXPECT_EQ(Get("Whoin?name=lobby").body, Whoin("lobby", "lobby(8/40) : \n@bob ann %dan #gus @hal $ivy *jay "));
  EXPECT_EQ(Get("Whoin?name=").body, Whoin("", "(8/40) : \n@bob ann %dan #gus @hal $ivy *jay "));
}

TEST_F(WhoinTest, NameOverFiftyBytesGetsAnEmptyBody) {
  const std::string fifty(50, 'n');
  EXPECT_EQ(Get("Whoin?name=" + fifty).body, Whoin(fifty, fifty + "(0/40) : \n"));
  Response r = Get("Whoin?name=" + fifty + "n");
  EXPECT_EQ(r.statusLine, "200 OK");
  EXPECT_EQ(r.body, "");
}

TEST_F(WhoinTest, ReadsTheTableWithoutReaping) {
  UserEntry& idle = AddUser("ann");
  room->users.Seen(idle, idle.lastSeen - 10);
  int64_t seen = idle.lastSeen;
  EXPECT_EQ(Get("Whoin?name=x").body, Whoin("x", "x(1/40) : \nann "));
  EXPECT_EQ(room->users.count(), 1);
  EXPECT_EQ(idle.lastSeen, seen);
}

}  // namespace
}  // namespace vesk::testing
