// The message frame: registration, room-master succession, the expulsion
// page, and the frame with its public lines, whispers and page actions.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "../entry/refusal_page.h"
#include "room_fixture.h"

namespace vesk::testing {
namespace {

std::string StayEndedPage() {
  return "<HTML lang=ko><HEAD><title>Lorvia Pendaro</title>"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<link rel=\"stylesheet\" href=\"room.css\"><script src=\"room.js\"></script>"
         "</head>\n<body>\n<br><br><br><br><br>"
         "<center>이 입장은 끝났습니다.<br>대화를 계속하시려면 다시 입장해 주십시오.<br><br>"
         "<a href=\"chat.htm\" target=_top>[다시 입장]</a></center></body> </HTML>";
}

using MessageFrameTest = RoomTest;

std::string PublicLine(const LineEntry& row) {
  return "<font color=" + row.color + ">" + row.speaker + " : " + row.text + "</font> <br>";
}

// The frame for nick abc with wtorg 307 and the initial settings, around
// the given lines, whispers and actions.
std::string Frame(const std::string& publicLines, const std::string& whispers, const std::string& actions) {
  return "<HTML lang=ko> <HEAD>\n"
         "<meta http-equiv=\"REFRESH\" content=\"4; URL=vesk.dll?ODefault?nick=abc&wtorg=307\">\n"
         "<meta http-equiv=\"Pragma\" content=\"no-cache\">\n"
         "<title>Lorvia Pendaro</title>"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<link rel=\"stylesheet\" href=\"room.css\"><script src=\"room.js\"></script>"
         "</head>\n"
         "<body  TOPMARGIN=0 LEFTMARGIN=0 bgcolor=white link=red vlink=red alink=red > "
         "<h5 role=none>"
         "<TABLE role=none width=100% border=0><TR>\n"
         "<TD role=heading aria-level=1 bgcolor=white width=100% align=center>\n"
         "<a href=\"vesk.dll?ODefault?nick=abc&wtorg=307\"> <font color=#a65200><B>"
         "안녕하세요 !! 반갑습니다 !!</B></font> </a> </td>"
         "</TR></table>"
         "<span role=heading aria-level=2 class=vesk-hidden>대화</span>" +
         publicLines + "<br>" + whispers + actions + "</h5></body> </html>";
}

TEST_F(MessageFrameTest, FrameShowsLinesWhispersAndActionsOnce) {
  AddUser("bob", 200);
  AddUser("abc", 307);
  room->PostLine("bob", "blue", "hi");                                       // row 0
  room->PostNotice("<font color=green># bob님이 잠수해제했습니다.</font>");  // row 1; row 2 is the oldest
  room->PostWhisper("bob", "blue", "psst", "abc");
  room->PostWhisper("abc", "red", "re", "bob");
  room->PostWhisper("bob", "blue", "not yours", "cat");
  room->PostWhisper("abc", "red", "me", "abc");
  room->PostAction("<script>alert(1)</script>", "abc");
  room->PostAction("<b>bob</b>", "bob");

  std::string lines;
  for (int row : {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0}) lines += PublicLine(room->lines[row]);
  // A notice's " : " and "# " are not read out.
  lines +=
      "<font color=white><span aria-hidden=true> : </span><font color=green>"
      "<span aria-hidden=true># </span>bob님이 잠수해제했습니다.</font></font> <br>";
  const std::string whispers =
      "<font color=red>abc(귓속말) : me</font> <br>"
      "<font color=red>abc(abc) : me</font> <br>"
      "<font color=red>abc(bob) : re</font> <br>"
      "<font color=blue>bob(귓속말) : psst</font> <br>";

  EXPECT_EQ(Get("ODefault?nick=abc&wtorg=307").body, Frame(lines, whispers, "<script>alert(1)</script>"));
  EXPECT_EQ(Get("ODefault?nick=abc&wtorg=307").body, Frame(lines, whispers, ""));
  EXPECT_EQ(room->actions[1].counter, 1);  // bob's is still pending
}

TEST_F(MessageFrameTest, FreshRoomShowsRowsZeroToTwelve) {
  std::string lines;
  for (int row = 0; row <= 12; ++row) lines += PublicLine(room->lines[row]);
  Admit("abc", 307);
  EXPECT_EQ(Get("ODefault?nick=abc&wtorg=307").body, Frame(lines, "", ""));
}

// Both addresses carry the stay as the request named it: the nickname
// escaped for a query, the key as the number it was read as.
TEST_F(MessageFrameTest, BothAddressesCarryTheEscapedNicknameAndTheKey) {
  std::string lines;
  for (int row = 0; row <= 12; ++row) lines += PublicLine(room->lines[row]);
  Admit("x+y='z", -5);
  std::string expected = Frame(lines, "", "");
  for (size_t at; (at = expected.find("nick=abc&wtorg=307")) != std::string::npos;) {
    expected.replace(at, 18, "nick=x%2By%3D%27z&wtorg=-5");
  }
  EXPECT_EQ(Get("ODefault?nick=x%2By%3D%27z&wtorg=-5").body, expected);
  EXPECT_EQ(Get("ODefault?nick=x%2By%3D%27z&wtorg=-05").body, expected);
}

TEST_F(MessageFrameTest, WhispersShowNewestFirstAcrossTheWrap) {
  AddUser("abc", 307);
  for (int i = 0; i < 20; ++i) room->PostWhisper("bob", "blue", "w" + std::to_string(i), "abc");
  std::string body = Get("ODefault?nick=abc&wtorg=307").body;
  // w19 took row 0 from w0; then rows 18 down to 1.
  EXPECT_EQ(body.find(" : w0<"), std::string::npos);
  size_t last = 0;
  for (int i = 19; i >= 1; --i) {
    size_t at = body.find("bob(귓속말) : w" + std::to_string(i) + "<");
    ASSERT_NE(at, std::string::npos) << i;
    EXPECT_GT(at, last) << i;
    last = at;
  }
}

TEST_F(MessageFrameTest, WhisperVanishesWhenItsCounterRunsOut) {
  AddUser("abc", 307);
  room->PostWhisper("bob", "blue", "psst", "abc");
  room->PostWhisper("abc", "red", "re", "bob");
  Get("ODefault?nick=abc&wtorg=307");  // shown: from now on it ages
  for (int i = 0; i < 19; ++i) room->TickWhispers();
  std::string body = Get("ODefault?nick=abc&wtorg=307").body;
  EXPECT_NE(body.find("psst"), std::string::npos);
  EXPECT_NE(body.find("abc(bob) : re"), std::string::npos);
  room->TickWhispers();
  body = Get("ODefault?nick=abc&wtorg=307").body;
  EXPECT_EQ(body.find("psst"), std::string::npos);
  EXPECT_EQ(body.find("abc(bob) : re"), std::string::npos);
}

TEST_F(MessageFrameTest, FirstLoadRegistersTheStay) {
  Admit("abc", 307, "10.1.1.1");
  Response r = Get("ODefault?nick=abc&wtorg=307", "10.1.1.1");
  ASSERT_EQ(room->users.count(), 1);
  const UserEntry& abc = room->users[1];
  EXPECT_EQ(abc.nick, "abc");
  EXPECT_EQ(abc.wtorg, 307);
  EXPECT_EQ(abc.host, "10.1.1.1");
  EXPECT_EQ(abc.lastSeen, clock.ElapsedMinutes());
  EXPECT_EQ(abc.status, RoomMaster);  // alone in the room
  EXPECT_EQ(r.body.rfind("<HTML lang=ko> <HEAD>\n", 0), 0u);

  // Reloads refresh lastSeen on the minute count that never wraps.
  clock.AdvanceSeconds(3 * 60);
  Get("ODefault?nick=abc&wtorg=307", "10.1.1.1");
  EXPECT_EQ(room->users.count(), 1);
  EXPECT_EQ(abc.lastSeen, clock.ElapsedMinutes());
}

TEST_F(MessageFrameTest, KeyIsReadAsAtoiReadsIt) {
  struct KeyCase {
    std::string wtorg;
    int32_t key;
  };
  const KeyCase cases[] = {
      {"307", 307},
      {"+42", 42},
      {"%2042", 42},
      {"-5", -5},
      {"42abc", 42},
      {"abc", 0},
      {"", 0},
      {"99999999999", INT32_MAX},
      {std::string(47, '0') + "307", 307},  // 50 bytes: accepted
  };
  for (const KeyCase& c : cases) {
    MakeRoom();
    Admit("abc", c.key);
    Response r = Get("ODefault?nick=abc&wtorg=" + c.wtorg);
    ASSERT_EQ(room->users.count(), 1) << c.wtorg;
    EXPECT_EQ(room->users[1].wtorg, c.key) << c.wtorg;
    EXPECT_FALSE(r.body.empty()) << c.wtorg;
  }
}

TEST_F(MessageFrameTest, KeyTextOverFiftyBytesIsIgnored) {
  Response r = Get("ODefault?nick=abc&wtorg=" + std::string(48, '0') + "307");
  EXPECT_EQ(r.statusLine, "200 OK");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(room->users.count(), 0);
}

TEST_F(MessageFrameTest, FrameNeedsTheStaysKey) {
  UserEntry& abc = AddUser("abc", 0);
  room->users.Seen(abc, 0);
  // No digits read as key 0.
  EXPECT_FALSE(Get("ODefault?nick=abc&wtorg=x").body.empty());
  room->users.Seen(abc, 0);
  EXPECT_EQ(Get("ODefault?nick=abc&wtorg=1").body, StayEndedPage());
  EXPECT_EQ(abc.lastSeen, 0);  // another key does not keep the row alive
  EXPECT_EQ(room->users.count(), 1);
}

// From another machine even the right key must not open someone's frame,
// with his whispers and actions, nor keep his row alive.
TEST_F(MessageFrameTest, FrameNeedsTheStaysAddress) {
  UserEntry& abc = AddUser("abc", 307, Normal, "10.1.1.1");
  room->users.Seen(abc, 0);
  room->PostWhisper("bob", "blue", "psst", "abc");
  room->PostAction("<script>x</script>", "abc");
  EXPECT_EQ(Get("ODefault?nick=abc&wtorg=307", "10.6.6.6").body, StayEndedPage());
  EXPECT_EQ(room->users.count(), 1);
  EXPECT_EQ(abc.lastSeen, 0);
  EXPECT_EQ(room->actions[0].counter, 1);

  std::string own = Get("ODefault?nick=abc&wtorg=307", "10.1.1.1").body;
  EXPECT_NE(own.find("psst"), std::string::npos);
  EXPECT_NE(own.find("<script>x</script>"), std::string::npos);
}

TEST_F(MessageFrameTest, LoneUserBecomesRoomMaster) {
  for (UserStatus status : {Normal, Supervisor, NoWhisper, Trusted, Away, Frozen}) {
    MakeRoom();
    AddUser("abc", 307, status);
    Get("ODefault?nick=abc&wtorg=307");
    // A supervisor is never lowered to room master.
    EXPECT_EQ(room->users[1].status, status == Supervisor ? Supervisor : RoomMaster) << status;
  }
  // A newcomer does not take it over.
  Admit("bob", 5);
  Get("ODefault?nick=bob&wtorg=5");
  ASSERT_EQ(room->users.count(), 2);
  EXPECT_EQ(room->users[1].status, RoomMaster);
  EXPECT_EQ(room->users[2].status, Normal);
}

// Expulsion takes the key away (as the expel command does); the stay still
// gets its page at every load, and the room one line for the stay.
TEST_F(MessageFrameTest, ExpelledStayGetsTheExpulsionPageAndOneLine) {
  room->eurl = "http://home.example.org";
  AddUser("bob", 200);
  UserEntry& abc = AddUser("abc", 0, Expelled);
  abc.expelledKey = 307;
  const std::string expelled =
      "<HTML lang=ko><HEAD>"
      "<title>Lorvia Pendaro</title>"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<link rel=\"stylesheet\" href=\"room.css\"><script src=\"room.js\"></script>"
      "</head>\n"
      "<body>\n"
      "<br><br><br><br><br>"
      "<center>당신은 강제퇴장되었습니다.<br><br>"
      "<a href=\"http://home.example.org\" target=_top>[홈페이지]</a>"
      "<a href=\"" +
      std::string(PortalChatUrl) +
      "\" target=_top>[펜다로]</a></center>"
      "</body> </HTML>";

  EXPECT_EQ(Get("ODefault?nick=abc&wtorg=307").body, expelled);
  EXPECT_EQ(room->lines.head(), 0);
  EXPECT_EQ(NewestLine().speaker, "abc");
  EXPECT_EQ(NewestLine().color, "red");
  EXPECT_EQ(NewestLine().text, "(강제퇴장:Thursday,09:05)");
  for (int i = 0; i < 13; ++i) EXPECT_EQ(Get("ODefault?nick=abc&wtorg=307").body, expelled);
  EXPECT_EQ(room->lines.head(), 0);  // one line for the stay, not one a request
  // Strangers get nothing of it and post nothing.
  EXPECT_EQ(Get("ODefault?nick=abc&wtorg=0", "10.6.6.6").body, StayEndedPage());
  EXPECT_EQ(Get("ODefault?nick=abc&wtorg=307", "10.6.6.6").body, StayEndedPage());
  EXPECT_EQ(room->lines.head(), 0);
  EXPECT_EQ(room->users.count(), 2);
}

TEST_F(MessageFrameTest, ExpelledUserAloneIsRoomMasterAgain) {
  AddUser("abc", 307, Expelled);
  Response r = Get("ODefault?nick=abc&wtorg=307");
  EXPECT_EQ(room->users[1].status, RoomMaster);
  EXPECT_EQ(r.body.rfind("<HTML lang=ko> <HEAD>\n<meta http-equiv=\"REFRESH\"", 0), 0u);
  EXPECT_EQ(room->lines.head(), 12);
}

// A new stay needs a place below maxUsers; nobody is evicted for it, and
// the message frame says why, as entry does.
TEST_F(MessageFrameTest, FullRoomRefusesANewStayAndEvictsNobody) {
  for (int users : {40, kMaxUserCount}) {
    MakeRoom();
    for (int i = 1; i <= users; ++i) AddUser("user" + std::to_string(i), i);
    room->users.SetStatus(room->users[users], Supervisor);
    Admit("abc", 307, "10.1.1.1");
    Response r = Get("ODefault?nick=abc&wtorg=307", "10.1.1.1");
    EXPECT_EQ(room->users.count(), users);
    EXPECT_EQ(room->users[users].nick, "user" + std::to_string(users));
    EXPECT_EQ(room->users[users].status, Supervisor);
    EXPECT_NE(r.body.find("방안에 있는 사람의 수가 " + std::to_string(users) + "명으로"), std::string::npos) << r.body;
  }
  // One place below the limit is a place.
  MakeRoom();
  for (int i = 1; i <= 39; ++i) AddUser("user" + std::to_string(i), i);
  Admit("abc", 307);
  EXPECT_EQ(Get("ODefault?nick=abc&wtorg=307").body.rfind("<HTML lang=ko> <HEAD>\n", 0), 0u);
  EXPECT_EQ(room->users.count(), 40);
}

TEST_F(MessageFrameTest, RefusedNicknameRegistersNobody) {
  EXPECT_EQ(Get("ODefault?nick=ab&wtorg=307").body, RefusalPage(kNickLengthMessage));
  EXPECT_EQ(room->users.count(), 0);
}

// The form's script moves the typed line from talk2 to talk; without
// script talk comes empty and the line is in talk2.
TEST_F(MessageFrameTest, PostedLineDrawsTheSameFrameAtOnce) {
  const std::string longTalk(221, 'x');
  const struct {
    std::string talk, talk2, posted;
  } cases[] = {
      {"hello", "", "<font color=red>abc : hello</font> <br><br>"},
      {"", "hello", "<font color=red>abc : hello</font> <br><br>"},
      {"hello", "ignored", "<font color=red>abc : hello</font> <br><br>"},
      {"", longTalk, kTalkLengthMessage},
  };
  for (const auto& t : cases) {
    MakeRoom();
    AddUser("abc", 307);
    Response posted = Post("ODefault2", "nick=abc&wt=4865&wtorg=307&color=red&talk=" + t.talk + "&talk2=" + t.talk2);
    EXPECT_EQ(posted.statusLine, "200 OK");
    EXPECT_NE(posted.body.find(t.posted), std::string::npos) << t.talk << "|" << t.talk2;
    if (t.posted != kTalkLengthMessage) {
      EXPECT_EQ(posted.body, Get("ODefault?nick=abc&wtorg=307").body);
    }
  }
}

TEST_F(MessageFrameTest, RefusedPostReachesNeitherChatNorTheFrame) {
  AddUser("abc", 307);
  Response r = Post("ODefault2", "nick=abc&wt=4865&wtorg=307&color=red&talk=" + std::string(221, 'x') + "&talk2=");
  EXPECT_EQ(r.body, RefusalPage(kTalkLengthMessage, PortalChatUrl,
                                "<meta http-equiv=\"REFRESH\" content=\"4; "
                                "URL=vesk.dll?ODefault?nick=abc&wtorg=307\">"));
  EXPECT_EQ(room->lines.head(), 12);
}

// A refusal in place of the frame reloads the user's own frame, so the room
// comes back; a nickname that is itself refused is never put into the tag.
TEST_F(MessageFrameTest, RefusalInTheFrameReloadsTheFrame) {
  AddUser("abc", 307);
  room->ior = "9";
  struct RefusalCase {
    std::string fields;
    const char* message;
    std::string refresh;
  };
  const std::string longTalk = std::string(221, 'x');
  const RefusalCase cases[] = {
      {"nick=abc&wtorg=0307x&color=red&talk=" + longTalk, kTalkLengthMessage,
       "<meta http-equiv=\"REFRESH\" content=\"9; URL=vesk.dll?ODefault?nick=abc&wtorg=307\">"},
      {"nick=abc&wtorg=307&color=r%3Ed&talk=hi", kColorMessage,
       "<meta http-equiv=\"REFRESH\" content=\"9; URL=vesk.dll?ODefault?nick=abc&wtorg=307\">"},
      {"nick=a%22%3E%3Cb&wtorg=307&color=red&talk=" + longTalk, kBadNickMessage, ""},
      {"nick=ab&wtorg=307&color=red&talk=" + longTalk, kNickLengthMessage, ""},
  };
  for (const RefusalCase& t : cases) {
    EXPECT_EQ(Post("ODefault2", t.fields + "&wt=1&talk2=").body, RefusalPage(t.message, PortalChatUrl, t.refresh))
        << t.fields;
  }
  // A banned address is not sent back to a frame that refuses it again.
  room->bans.Add("abc", "127.0.0.1");
  EXPECT_EQ(Post("ODefault2", "nick=abc&wt=1&wtorg=307&color=red&talk=hi&talk2=").body, RefusalPage(kBannedMessage));
  EXPECT_EQ(room->lines.head(), 12);
}

}  // namespace
}  // namespace vesk::testing
