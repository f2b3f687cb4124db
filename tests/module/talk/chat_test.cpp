// Chat's intake and stages: who speaks, neutralising, whispers and their
// life, the public line and its follow-ups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "talk_fixture.h"

namespace vesk::testing {
namespace {

using Strings = std::vector<std::string>;

struct StageCase {
  UserStatus speaker;  // alice's status
  std::string line;    // typed by alice
  UserStatus bob;      // bob's status; bob's away message is "회의 중"
  Strings lines;       // posted: "speaker|text"
  Strings whispers;    // "sender>target|text"
};

const StageCase kStageCases[] = {
    // Whispers: the word names a user who takes them; sender status is no matter.
    {Normal, "bob 안녕", Normal, {}, {"alice>bob|안녕"}},
    {Away, "bob  둘", Frozen, {}, {"alice>bob| 둘"}},
    {Normal, "bob ", Expelled, {}, {"alice>bob|"}},
    {NoWhisper, "bob 안녕", Normal, {}, {"alice>bob|안녕"}},
    {Normal, "alice 혼잣말", Normal, {}, {"alice>alice|혼잣말"}},
    {Normal, "bob 안녕", NoWhisper, {"alice|bob 안녕"}, {}},
    {Normal, "<b>bob</b> 안녕", Normal, {"alice|[b]bob[/b] 안녕"}, {}},
    // A bare nick asks an away user for his message, else it is talk.
    {Normal, "bob", Away, {"도우미|alice님이 bob님의 잠수메시지를 요청합니다.", "bob님의 잠수메시지|회의 중"}, {}},
    {Normal, "bob", Normal, {"alice|bob"}, {}},
    // Neutralising: only room masters, supervisors and trusted users keep tags.
    {Normal, "<b>굵게</b>", Normal, {"alice|[b]굵게[/b]"}, {}},
    {Away, "<b>굵게</b>", Normal, {"alice|[b]굵게[/b]"}, {}},
    {Trusted, "<b>굵게</b>", Normal, {"alice|<b>굵게</b>"}, {}},
    {RoomMaster, "<b>굵게</b>", Normal, {"alice|<b>굵게</b>"}, {}},
    // Their markup passes the sanitizer: no script, no events.
    {Supervisor, "<b onclick=x>굵게</b><script>x</script>", Normal, {"alice|<b>굵게</b>"}, {}},
    {RoomMaster,
     "방제목 <font color=red onmouseover=x>방</font><script>x</script>",
     Normal,
     {"|<font color=green># alice님이 [<font color=\"red\">방</font>]로 방제목을 변경하였습니다.</font>"},
     {}},
    // Lines without a word match nothing and are posted as they are.
    {Normal, "", Normal, {"alice|"}, {}},
    {Normal, "   ", Normal, {"alice|   "}, {}},
    // Follow-ups of a public line.
    {Normal, "/ 웃는다", Normal, {"|<font color=blue># alice님이 웃는다</font>"}, {}},
    {Normal, "/", Normal, {"|<font color=blue># alice님이 </font>"}, {}},
    {Normal, "/ <i>", Normal, {"|<font color=blue># alice님이 [i]</font>"}, {}},
    {Normal, "시간", Normal, {"alice|시간", "원자시계|지금 시각은 09시 05분 입니다."}, {}},
    {RoomMaster,
     "경고 bob",
     Normal,
     {"alice|경고 bob", "사이폴|bob 경고 !! 욕설, 도배를 하는 경우에는 냉동, 강제퇴장 및 공격을 당할 수 있습니다."},
     {}},
    {Supervisor,
     "경고",
     Normal,
     {"alice|경고", "사이폴|경고 !! 욕설, 도배를 하는 경우에는 냉동, 강제퇴장 및 공격을 당할 수 있습니다."},
     {}},
    {Normal, "경고 bob", Normal, {"alice|경고 bob"}, {}},
    {Normal, "편지", Normal, {"alice|편지"}, {}},
};

TEST_F(TalkTest, LineGoesThroughTheStagesInOrder) {
  for (size_t i = 0; i < std::size(kStageCases); ++i) {
    const StageCase& c = kStageCases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    MakeRoom();
    AddUser("alice", 100, c.speaker, "10.0.0.1");
    AddUser("bob", 200, c.bob, "10.0.0.2").awayMessage = "회의 중";
    Mark mark = MarkRings();
    Response response = Say(StayOf(room->users[1]), c.line);
    EXPECT_EQ(response.statusLine, "200 OK");
    EXPECT_EQ(response.body, "");  // Chat writes no page
    EXPECT_EQ(LinesSince(mark), c.lines);
    EXPECT_EQ(WhispersSince(mark), c.whispers);
    EXPECT_EQ(ActionsSince(mark), Strings{});
  }
}

TEST_F(TalkTest, ActionRewriteKeepsTheHeadAndTakesTheSpeakersColour) {
  const Stay alice = StayOf(AddUser("alice", 100));
  Say(alice, "/ 손을 흔든다", "#FF0000");
  EXPECT_EQ(room->lines.head(), 0);
  EXPECT_EQ(NewestLine().speaker, "");
  EXPECT_EQ(NewestLine().color, "white");
  EXPECT_EQ(NewestLine().text, "<font color=#FF0000># alice님이 손을 흔든다</font>");
}

// A stay speaks only from the address it was registered from: with only
// nick and key (one of 3600), anyone could speak or rule as another user.
TEST_F(TalkTest, SpeakerMustMatchNickKeyAndAddress) {
  struct Case {
    Stay who;
    bool speaks;
  } cases[] = {
      {{"alice", 100, "10.0.0.1"}, true}, {{"alice", 100, "10.0.0.9"}, false},  // right nick and key, another address
      {{"alice", 100, ""}, false},        {{"alice", 101, "10.0.0.1"}, false}, {{"Alice", 100, "10.0.0.1"}, false},
  };
  for (const Case& c : cases) {
    MakeRoom();
    AddUser("alice", 100, Supervisor, "10.0.0.1");
    UserEntry& bob = AddUser("bob", 200, Normal, "10.0.0.2");
    Say(c.who, "냉동 bob");
    EXPECT_EQ(bob.status, c.speaks ? Frozen : Normal) << c.who.host;
    EXPECT_EQ(room->lines.head(), c.speaks ? 0 : 12) << c.who.host;
  }
  // The key is read as a leading decimal number.
  for (const char* key : {"100", "%20100", "+100", "100abc"}) {
    MakeRoom();
    AddUser("alice", 100, Normal, "10.0.0.1");
    Get(std::string("Chat?nick=alice&wt=&wtorg=") + key + "&color=red&talk=hi", "10.0.0.1");
    EXPECT_EQ(NewestLine().speaker + "|" + NewestLine().text, "alice|hi") << key;
  }
}

TEST_F(TalkTest, HighestMatchingRowSpeaks) {
  AddUser("alice", 100, Normal, "10.0.0.1");
  AddUser("alice", 100, Trusted, "10.0.0.1");
  AddUser("alice", 100, Frozen, "10.0.0.2");  // same stay, other address
  Say(Stay{"alice", 100, "10.0.0.1"}, "<b>hi</b>");
  EXPECT_EQ(NewestLine().text, "<b>hi</b>");
  // Target and addressee: the highest row of that nick, whatever its status.
  AddUser("bob", 200, Away);
  AddUser("bob", 201, NoWhisper);
  Say(Stay{"alice", 100, "10.0.0.1"}, "bob 들려?");
  EXPECT_EQ(NewestLine().text, "bob 들려?");  // the NoWhisper row refuses
  EXPECT_EQ(room->whispers.head(), -1);
}

TEST_F(TalkTest, LinesOfFrozenLeftAndExpelledUsersLeaveNoTrace) {
  for (UserStatus status : {Frozen, Left, Expelled}) {
    MakeRoom();
    AddUser("bob", 200);
    room->PostWhisper("bob", "blue", "live", "bob");
    UserEntry& alice = AddUser("alice", 100, status);
    Mark mark = MarkRings();
    for (const char* line : {"안녕", "bob 몰래", "잠수 자리비움", "시간", "도움"}) Say(alice, line);
    EXPECT_EQ(LinesSince(mark), Strings{}) << status;
    EXPECT_EQ(room->whispers.head(), 0) << status;
    EXPECT_EQ(room->whispers[0].counter, 20) << status;
    EXPECT_EQ(alice.status, status);
  }
}

// Once its reader has been shown it, a whisper ages by every line that
// reaches the whisper stage.
TEST_F(TalkTest, WhisperLivesForTwentyLinesThatReachTheWhisperStage) {
  const Stay alice = StayOf(AddUser("alice", 100));
  AddUser("bob", 200);
  const Stay carol = StayOf(AddUser("carol", 300, RoomMaster));
  const Stay frozen = StayOf(AddUser("dave", 400, Frozen));
  Say(alice, "bob 비밀");
  ASSERT_EQ(room->whispers[0].counter, 20);
  Get("ODefault?nick=bob&wtorg=200");  // bob is shown it: from now on it ages
  for (int i = 0; i < 18; ++i) Say(carol, "말 " + std::to_string(i));
  Say(carol, "방제목 새 제목");  // ended by a command: does not count
  Say(frozen, "말");             // not accepted: does not count
  EXPECT_EQ(room->whispers[0].counter, 2);
  Say(carol, "bob 또 비밀");  // a whisper counts, and the new one starts at 20
  EXPECT_EQ(room->whispers[0].counter, 1);
  EXPECT_EQ(room->whispers[1].counter, 20);
  Get("ODefault?nick=bob&wtorg=200");
  Say(carol, "마지막");
  EXPECT_EQ(room->whispers[0].counter, 0);
  EXPECT_EQ(room->whispers[1].counter, 19);
}

// Called directly, Chat runs the talk form's checks: a line that fails one
// changes nothing and gets an empty page.
TEST_F(TalkTest, DirectCommandIsHeldToTheLineChecks) {
  struct Case {
    const char* what;
    std::string query;
  };
  const std::string base = "Chat?nick=alice&wt=1&wtorg=100&";
  const Case cases[] = {
      {"221 bytes", base + "color=red&talk=" + std::string(221, 'x')},
      {"colour markup", base + "color=" + Encode("red><script>x</script><font") + "&talk=hi"},
      {"colour too long", base + "color=" + std::string(21, 'a') + "&talk=hi"},
      {"banned address", base + "color=red&talk=hi"},
  };
  for (const Case& c : cases) {
    MakeRoom();
    UserEntry& alice = AddUser("alice", 100, Normal, "10.0.0.1");
    if (std::string_view(c.what) == "banned address") room->bans.Add("mallory", "10.0.0.1");
    Mark mark = MarkRings();
    Response r = Get(c.query, "10.0.0.1");
    EXPECT_EQ(r.statusLine, "200 OK") << c.what;
    EXPECT_EQ(r.body, "") << c.what;
    EXPECT_TRUE(LinesSince(mark).empty()) << c.what;
    EXPECT_EQ(alice.status, Normal) << c.what;
  }
  // 220 bytes pass, and so does a whisper of that length.
  MakeRoom();
  UserEntry& alice = AddUser("alice", 100, Normal, "10.0.0.1");
  AddUser("bob", 200);
  const std::string text(220, 'x');
  Say(alice, text);
  EXPECT_EQ(NewestLine().text, text);
  Say(alice, "bob " + std::string(216, 'y'));
  EXPECT_EQ(room->whispers.FromNewest(0).text, std::string(216, 'y'));
  Say(alice, "bob " + std::string(217, 'y'));
  EXPECT_EQ(room->whispers.FromNewest(0).text, std::string(216, 'y'));
}

TEST_F(TalkTest, PostedByTheTalkForm) {
  AddUser("alice", 100, Normal, "10.0.0.1");
  Post("Chat", "nick=alice&wt=1&wtorg=100&color=red&talk=" + Encode("안녕 & 반가워요 100%"), "10.0.0.1");
  EXPECT_EQ(NewestLine().speaker + "|" + NewestLine().color + "|" + NewestLine().text,
            "alice|red|안녕 & 반가워요 100%");
}

}  // namespace
}  // namespace vesk::testing
