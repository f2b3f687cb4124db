// Leaving: the stay is matched by nickname, entry key and address, marked
// Left, announced, and the browser is sent away.
#include <gtest/gtest.h>

#include <string>

#include "refusal_page.h"
#include "room_fixture.h"

namespace vesk::testing {
namespace {

class LeavingTest : public RoomTest {
 protected:
  LeavingTest() { room->eurl = "http://home.example.org"; }

  static std::string Redirect(std::string_view target) {
    return "<HTML><HEAD><title> </title> <script> function Detect() { location.href = \"" +
           std::string(target) +
           "\"; } </script> </head> <body onLoad = Detect()> </body> </HTML>";
  }
};

struct ExitCommand {
  const char* name;
  std::string target;
};
const ExitCommand kExits[] = {
    {"Leaving", "http://home.example.org"},
    {"Gopendaro", PortalChatUrl},
};

// The stay's row leaves the table at once: its nickname and seat are free.
TEST_F(LeavingTest, MatchingStayLeavesAndIsAnnounced) {
  for (const ExitCommand& exit : kExits) {
    MakeRoom();
    room->eurl = "http://home.example.org";
    AddUser("bob", 12);
    AddUser("abc", 3599);  // entered at minute 59, second 59

    Response r = Get(std::string(exit.name) + "?nick=abc&wt=3599&color=blue&talk=");
    EXPECT_EQ(r.body, Redirect(exit.target)) << exit.name;
    EXPECT_EQ(room->users.count(), 1) << exit.name;
    EXPECT_FALSE(room->users.HasNick("abc")) << exit.name;
    EXPECT_EQ(room->users[1].nick, "bob") << exit.name;
    EXPECT_EQ(room->lines.head(), 0) << exit.name;  // from 12 to 0
    EXPECT_EQ(NewestLine().speaker, "abc");
    EXPECT_EQ(NewestLine().text, "(퇴장:Thursday,09:05)");
    EXPECT_EQ(NewestLine().color, "blue");
  }
}

TEST_F(LeavingTest, EveryMatchingRowPostsItsOwnLine) {
  AddUser("abc", 307);
  AddUser("abc", 307);
  Get("Leaving?nick=abc&wt=307&color=red&talk=");
  EXPECT_EQ(room->users.count(), 0);
  EXPECT_EQ(room->lines.head(), 1);
}

// Without a match nothing changes and the browser is still sent away. The
// last case is a guessed key from another machine: the key alone (one of
// 3600 values) does not end someone else's stay.
TEST_F(LeavingTest, NoMatchChangesNothingButRedirects) {
  struct NoMatch {
    const char* query;
    const char* host;
  };
  const NoMatch cases[] = {
      {"Leaving?nick=abc&wt=308&color=red&talk=", "127.0.0.1"},
      {"Leaving?nick=ABC&wt=307&color=red&talk=", "127.0.0.1"},
      {"Leaving?nick=abc&wt=-1&color=red&talk=", "127.0.0.1"},
      {"Gopendaro?nick=abcd&wt=307&color=red&talk=", "127.0.0.1"},
      {"Leaving?nick=abc&wt=307&color=red&talk=", "10.6.6.6"},
      {"Gopendaro?nick=abc&wt=307&color=red&talk=", "10.6.6.6"},
  };
  UserEntry& abc = AddUser("abc", 307);
  for (const NoMatch& c : cases) {
    Response r = Get(c.query, c.host);
    EXPECT_EQ(r.body.rfind("<HTML><HEAD><title> </title> <script>", 0), 0u) << c.query;
    EXPECT_EQ(abc.status, Normal) << c.query << " from " << c.host;
    EXPECT_EQ(room->lines.head(), 12) << c.query << " from " << c.host;
  }
}

TEST_F(LeavingTest, RefusedExitLeavesTheRowAlone) {
  UserEntry& abc = AddUser("abc", 307);
  EXPECT_EQ(Get("Leaving?nick=abc&wt=307&color=r&talk=").body,
            RefusalPage(kColorMessage, "http://home.example.org"));
  EXPECT_EQ(Get("Gopendaro?nick=abc&wt=307&color=red&talk=" + std::string(221, 'x')).body,
            RefusalPage(kTalkLengthMessage, "http://home.example.org"));
  EXPECT_EQ(abc.status, Normal);
  EXPECT_EQ(room->lines.head(), 12);
}

}  // namespace
}  // namespace vesk::testing
