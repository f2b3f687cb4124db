// The talk commands: each command's condition holding and failing (a failed
// condition makes the line ordinary talk), capacity, bans, the password.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "room/moderation_log.h"
#include "room/portal.h"
#include "talk_fixture.h"

namespace vesk::testing {
namespace {

using Strings = std::vector<std::string>;

struct CommandCase {
  UserStatus speaker;  // alice's status
  std::string line;    // typed by alice
  UserStatus target;   // bob's status
  Strings lines;       // posted: "speaker|text"
  Strings whispers;    // "sender>target|text"
  Strings actions;     // "target|script"
  // Both end statuses are checked in each row, so a row whose command is refused repeats the
  // starting ones here.
  UserStatus speakerAfter;
  UserStatus targetAfter;
};

std::string Open(const std::string& address) {
  return "alice|<SCRIPT LANGUAGE=JavaScript> window.open('" + address + "') || veskBlocked('" + address +
         "'); </SCRIPT>";
}
const std::string kBeeper =
    "bob|<SCRIPT LANGUAGE=JavaScript> window.open(\"beeper.htm\", \"beeper\", "
    "\"toolbar=no,width=250,height=120,location=no,directories=no,status=no,menubar=no,"
    "scrollbars=no,resizable=yes\") || veskPaged(\"alice\"); </SCRIPT>";
const std::string kCard = "alice|<SCRIPT LANGUAGE=JavaScript> window.open(\"" + std::string(PortalCardBase) +
                          (PortalIsStandalone(PortalCardBase) ? "/" : "/birthday") +
                          "\", \"lorcard\", \"toolbar=no,width=380,height=223,location=no,directories=no,"
                          "status=no,menubar=no,scrollbars=no,resizable=no\") || veskBlocked(\"" +
                          std::string(PortalCardBase) + (PortalIsStandalone(PortalCardBase) ? "/" : "/birthday") +
                          "\"); </SCRIPT>";

const std::string kTooLong =
    "도우미>alice|냉동과 접속금지의 시간은 1분부터 28일까지 정할 수 있습니다. (예: 10분, 2시간, 3일)";

// One row a case, as wide as it needs.
// clang-format off
const CommandCase kCommandCases[] = {
    // 1 away
    {Normal, "잠수 밥먹으러", Normal, {"|<font color=green># alice님이 [밥먹으러]라는 말을 남기고 잠수했습니다.</font>"}, {}, {}, Away, Normal},
    {Trusted, "잠수 ", Normal, {"|<font color=green># alice님이 []라는 말을 남기고 잠수했습니다.</font>"}, {}, {}, Away, Normal},
    {Normal, " 잠수 밥", Normal, {"|<font color=green># alice님이 [잠수 밥]라는 말을 남기고 잠수했습니다.</font>"}, {}, {}, Away, Normal},
    {RoomMaster, "잠수 밥먹으러", Normal, {"alice|잠수 밥먹으러"}, {}, {}, RoomMaster, Normal},
    {Normal, "잠수", Normal, {"alice|잠수", "도우미|잠수할때 메모를 남기는 명령(해제는 잠수해제) : 잠수 메시지"}, {}, {}, Normal, Normal},
    // 2 back
    {Away, "잠수해제", Normal, {"|<font color=green># alice님이 잠수해제했습니다.</font>"}, {}, {}, Normal, Normal},
    {Supervisor, "잠수해제 지금", Normal, {"|<font color=green># alice님이 잠수해제했습니다.</font>"}, {}, {}, Normal, Normal},
    {Normal, "잠수해제", Normal, {"alice|잠수해제"}, {}, {}, Normal, Normal},
    // 3, 4 whisper refusal
    {Trusted, "거부", Normal, {"|<font color=green># alice님이 귓속말 거부를 설정했습니다.</font>"}, {}, {}, NoWhisper, Normal},
    {RoomMaster, "거부", Normal, {"alice|거부"}, {}, {}, RoomMaster, Normal},
    {NoWhisper, "거부해제", Normal, {"|<font color=green># alice님이 귓속말 거부를 해제했습니다.</font>"}, {}, {}, Normal, Normal},
    {Normal, "거부해제", Normal, {"|<font color=green># alice님이 귓속말 거부를 해제했습니다.</font>"}, {}, {}, Normal, Normal},
    {Supervisor, "거부해제", Normal, {"alice|거부해제"}, {}, {}, Supervisor, Normal},
    // 5 supervisor login: only the welcome whisper, never the typed line
    {Away, "사이폴 secret", Normal, {}, {"도우미>alice|사이폴님 환영합니다. 밝고 명랑한 대화방을 만들어주십시오."}, {}, Supervisor, Normal},
    {RoomMaster, "사이폴 secret", Normal, {}, {"도우미>alice|사이폴님 환영합니다. 밝고 명랑한 대화방을 만들어주십시오."}, {}, Supervisor, Normal},
    {Normal, "사이폴 wrong", Normal, {}, {}, {}, Normal, Normal},
    {Frozen, "사이폴 secret", Normal, {}, {}, {}, Frozen, Normal},
    {Normal, "사이폴", Normal, {"alice|사이폴", "도우미|사이버경찰(수퍼유저)이 되는 명령 : 사이폴 패스워드"}, {}, {}, Normal, Normal},
    // 6 address lookup
    {Supervisor, "조사 bob", Normal, {}, {"사이폴>alice|bob님의 IP는 (10.0.0.2)입니다"}, {}, Supervisor, Normal},
    {RoomMaster, "조사 bob", Normal, {"alice|조사 bob"}, {}, {}, RoomMaster, Normal},
    {Supervisor, "조사 bob", Supervisor, {"alice|조사 bob"}, {}, {}, Supervisor, Supervisor},
    {Supervisor, "조사 nobody", Normal, {"alice|조사 nobody"}, {}, {}, Supervisor, Normal},
    // 7 expel
    {RoomMaster, "퇴장 bob", Away, {"|<font color=red># alice님이 bob님을 강제로 퇴장시켰습니다.</font>"}, {}, {}, RoomMaster, Expelled},
    {Normal, "퇴장 bob", Normal, {"alice|퇴장 bob"}, {}, {}, Normal, Normal},
    {Supervisor, "퇴장 bob", Supervisor, {"alice|퇴장 bob"}, {}, {}, Supervisor, Supervisor},
    // 8 ban
    {Supervisor, "접속금지 bob", Trusted, {"|<font color=red># 사이폴이 bob을 접속금지했습니다.</font>"}, {}, {}, Supervisor, Left},
    {RoomMaster, "접속금지 bob", Normal, {"alice|접속금지 bob"}, {}, {}, RoomMaster, Normal},
    // 9, 10, 11 room master, trust, distrust
    {RoomMaster, "방장 bob", Trusted, {"|<font color=green># alice님이 bob님에게 방장권한을 주었습니다.</font>"}, {}, {}, RoomMaster, RoomMaster},
    {Normal, "방장 bob", Normal, {"alice|방장 bob"}, {}, {}, Normal, Normal},
    {Supervisor, "방장 bob", Supervisor, {"alice|방장 bob"}, {}, {}, Supervisor, Supervisor},
    {Supervisor, "신뢰 bob", RoomMaster, {"|<font color=green># alice님이 bob님에게 신뢰감을 표시하였습니다.</font>"}, {}, {}, Supervisor, Trusted},
    {Trusted, "신뢰 bob", Normal, {"alice|신뢰 bob"}, {}, {}, Trusted, Normal},
    {RoomMaster, "불신 bob", Frozen, {"|<font color=red># alice님이 bob님에게 불신감을 표시하였습니다.</font>"}, {}, {}, RoomMaster, Normal},
    {RoomMaster, "불신 bob", Supervisor, {"alice|불신 bob"}, {}, {}, RoomMaster, Supervisor},
    // 12 lifting a ban that does not exist
    {Supervisor, "접속금지해제 bob", Normal, {"alice|접속금지해제 bob"}, {}, {}, Supervisor, Normal},
    // 13 revoke room master, also one's own
    {RoomMaster, "방장해제 bob", RoomMaster, {"|<font color=green># alice님이 bob님의 방장권한을 박탈하였습니다.</font>"}, {}, {}, RoomMaster, Normal},
    {RoomMaster, "방장해제 alice", Normal, {"|<font color=green># alice님이 alice님의 방장권한을 박탈하였습니다.</font>"}, {}, {}, Normal, Normal},
    {Supervisor, "방장해제 bob", Normal, {"alice|방장해제 bob"}, {}, {}, Supervisor, Normal},
    // 14 clearing the room: the whole line only
    {RoomMaster, "방청소", Normal, {"|<font color=green># alice님이 방청소를 하였습니다.</font>"}, {}, {}, RoomMaster, Normal},
    {Normal, "방청소", Normal, {"alice|방청소"}, {}, {}, Normal, Normal},
    {RoomMaster, "방청소 ", Normal, {"alice|방청소 "}, {}, {}, RoomMaster, Normal},
    // 15 room title, HTML kept for a room master
    {RoomMaster, "방제목 <b>새 방</b>", Normal, {"|<font color=green># alice님이 [<b>새 방</b>]로 방제목을 변경하였습니다.</font>"}, {}, {}, RoomMaster, Normal},
    {Normal, "방제목 새 방", Normal, {"alice|방제목 새 방"}, {}, {}, Normal, Normal},
    // 16 capacity
    {Supervisor, "인원제한 30", Normal, {"|<font color=green># alice님이 방의 인원제한을 30로 변경하였습니다.</font>"}, {}, {}, Supervisor, Normal},
    {RoomMaster, "인원제한 30", Normal, {"alice|인원제한 30"}, {}, {}, RoomMaster, Normal},
    // 17 attack
    {RoomMaster, "공격 bob", Normal, {"|<font color=red># alice님이 bob님을 공격했습니다.</font>"}, {">bob|<SCRIPT LANGUAGE=JavaScript> window.open('attack.htm') || veskAttacked(); </SCRIPT>"}, {}, RoomMaster, Normal},
    {RoomMaster, "공격 bob", Supervisor, {"alice|공격 bob"}, {}, {}, RoomMaster, Supervisor},
    {Normal, "공격", Normal, {"alice|공격", "도우미|불량대화자 공격 명령(방장권한) : 공격 대화명"}, {}, {}, Normal, Normal},
    // 18, 19 freeze and unfreeze
    {Supervisor, "냉동 bob", Away, {"|<font color=red># alice님이 bob님을 냉동시켰습니다.(방장에게 귓속말만 가능)</font>"}, {}, {}, Supervisor, Frozen},
    {Normal, "냉동 bob", Normal, {"alice|냉동 bob"}, {}, {}, Normal, Normal},
    {RoomMaster, "냉동해제 bob", Frozen, {"|<font color=red># alice님이 bob님의 냉동상태를 해제했습니다.</font>"}, {}, {}, RoomMaster, Normal},
    {RoomMaster, "냉동해제 bob", Normal, {"alice|냉동해제 bob"}, {}, {}, RoomMaster, Normal},
    // 18 with a duration: frozen for that long; none, or a word that is no
    // duration, keeps the untimed command's rules
    {RoomMaster, "냉동 bob 10분", Normal, {"|<font color=red># alice님이 bob님을 10분 동안 냉동시켰습니다.(방장에게 귓속말만 가능)</font>"}, {}, {}, RoomMaster, Frozen},
    {Supervisor, "냉동 bob 28일", Trusted, {"|<font color=red># alice님이 bob님을 28일 동안 냉동시켰습니다.(방장에게 귓속말만 가능)</font>"}, {}, {}, Supervisor, Frozen},
    {RoomMaster, "냉동 bob 29일", Normal, {}, {kTooLong}, {}, RoomMaster, Normal},
    {RoomMaster, "냉동 bob 0시간", Normal, {}, {kTooLong}, {}, RoomMaster, Normal},
    {RoomMaster, "냉동 bob 10초", Normal, {"alice|냉동 bob 10초"}, {}, {}, RoomMaster, Normal},
    {RoomMaster, "냉동 bob 10분", Supervisor, {"alice|냉동 bob 10분"}, {}, {}, RoomMaster, Supervisor},
    {Normal, "냉동 bob 10분", Normal, {"alice|냉동 bob 10분"}, {}, {}, Normal, Normal},
    // 8 with a duration
    {Supervisor, "접속금지 bob 2시간", Normal, {"|<font color=red># 사이폴이 bob을 2시간 동안 접속금지했습니다.</font>"}, {}, {}, Supervisor, Left},
    {Supervisor, "접속금지 bob 40320분", Normal, {"|<font color=red># 사이폴이 bob을 40320분 동안 접속금지했습니다.</font>"}, {}, {}, Supervisor, Left},
    {Supervisor, "접속금지 bob 673시간", Normal, {}, {kTooLong}, {}, Supervisor, Normal},
    {RoomMaster, "접속금지 bob 2시간", Normal, {"alice|접속금지 bob 2시간"}, {}, {}, RoomMaster, Normal},
    // slow mode: the room master's and the supervisor's
    {RoomMaster, "대화간격 30", Normal, {"|<font color=green># alice님이 대화간격을 30초로 정했습니다.</font>"}, {}, {}, RoomMaster, Normal},
    {Supervisor, "대화간격 300초", Normal, {"|<font color=green># alice님이 대화간격을 300초로 정했습니다.</font>"}, {}, {}, Supervisor, Normal},
    {RoomMaster, "대화간격 0", Normal, {"|<font color=green># alice님이 대화간격을 없앴습니다.</font>"}, {}, {}, RoomMaster, Normal},
    {RoomMaster, "대화간격 7", Normal, {}, {"도우미>alice|대화간격은 0, 5, 10, 30, 60, 300초 가운데 하나로 정할 수 있습니다."}, {}, RoomMaster, Normal},
    {Normal, "대화간격 30", Normal, {"alice|대화간격 30"}, {}, {}, Normal, Normal},
    {Normal, "대화간격", Normal, {"alice|대화간격", "도우미|한 사람이 줄을 올리는 최소 간격을 정하는 명령(방장권한) : 대화간격 초(0, 5, 10, 30, 60, 300)"}, {}, {}, Normal, Normal},
    // ignore: anyone, a present user but oneself and the supervisor; the
    // list and the numbers answered to the typist alone
    {Frozen, "무시 bob", Normal, {}, {}, {}, Frozen, Normal},
    {NoWhisper, "무시 bob", RoomMaster, {}, {"도우미>alice|bob님을 무시합니다. 이제 bob님의 줄과 귓속말이 보이지 않습니다. (풀려면: 무시해제 bob)"}, {}, NoWhisper, RoomMaster},
    {Normal, "무시 bob", Supervisor, {"alice|무시 bob"}, {}, {}, Normal, Supervisor},
    {Normal, "무시 alice", Normal, {"alice|무시 alice"}, {}, {}, Normal, Normal},
    {Normal, "무시 nobody", Normal, {"alice|무시 nobody"}, {}, {}, Normal, Normal},
    {Normal, "무시해제 bob", Normal, {"alice|무시해제 bob"}, {}, {}, Normal, Normal},
    {Normal, "무시", Normal, {"alice|무시", "도우미|한 사람의 줄과 귓속말을 내 화면에서 감추는 명령 : 무시 대화명 (무시해제 대화명, 무시목록)"}, {}, {}, Normal, Normal},
    {Normal, "무시목록", Normal, {}, {"도우미>alice|무시하는 사람이 없습니다."}, {}, Normal, Normal},
    {Away, "줄번호", Normal, {}, {"도우미>alice|대화창의 줄 앞에 줄 번호를 보입니다. (줄삭제 번호, 신고 번호) 감추려면 다시 줄번호"}, {}, Away, Normal},
    // one line removed: a room master's or the supervisor's, of a line the
    // ring holds
    {Trusted, "줄삭제 13", Normal, {"alice|줄삭제 13"}, {}, {}, Trusted, Normal},
    {RoomMaster, "줄삭제 nobody", Normal, {"alice|줄삭제 nobody"}, {}, {}, RoomMaster, Normal},
    {RoomMaster, "줄삭제 99", Normal, {"alice|줄삭제 99"}, {}, {}, RoomMaster, Normal},
    {Supervisor, "줄삭제 13번", Normal, {}, {"도우미>alice|13번 줄을 지웠습니다."}, {}, Supervisor, Normal},
    {RoomMaster, "줄삭제", Normal, {"alice|줄삭제", "도우미|한 줄을 지우는 명령(방장권한) : 줄삭제 대화명 (그 사람의 마지막 줄) 또는 줄삭제 번호 (줄번호로 보이는 번호)"}, {}, {}, RoomMaster, Normal},
    // reports: anyone's, of a user or a line, never to the room
    {Normal, "신고 bob", RoomMaster, {}, {"도우미>bob|[신고] alice님이 bob님을 신고했습니다.", "도우미>alice|신고를 방장과 사이폴에게 전했습니다."}, {}, Normal, RoomMaster},
    {Normal, "신고 bob", Normal, {}, {"도우미>alice|지금 방에 신고를 받을 방장이나 사이폴이 없습니다."}, {}, Normal, Normal},
    {RoomMaster, "신고 alice", Normal, {"alice|신고 alice"}, {}, {}, RoomMaster, Normal},
    {Normal, "신고 nobody", Normal, {"alice|신고 nobody"}, {}, {}, Normal, Normal},
    {Normal, "신고", Normal, {"alice|신고", "도우미|방장과 사이폴에게 알리는 명령 : 신고 대화명 또는 신고 번호 (줄번호로 보이는 번호)"}, {}, {}, Normal, Normal},
    // 20 to 28 pop-ups for the speaker; the line goes on and is posted
    {Normal, "이동 http://www.test", Normal, {"alice|이동 http://www.test"}, {}, {Open("http://www.test")}, Normal, Normal},
    {Normal, "이동", Normal, {"alice|이동", "도우미|다른 인터넷 싸이트로 이동하는 명령(도움말 참조)"}, {}, {}, Normal, Normal},
    {Normal, "환경설정", Normal, {"alice|환경설정"}, {}, {Open("config.htm")}, Normal, Normal},
    {Normal, "홈페이지", Normal, {"alice|홈페이지"}, {}, {Open(PortalChatUrl)}, Normal, Normal},
    {Normal, "로르비아", Normal, {"alice|로르비아"}, {}, {Open(PortalHomeBase + std::string("/"))}, Normal, Normal},
    {Normal, "펜다로", Normal, {"alice|펜다로"}, {}, {Open(PortalChatBase + std::string("/"))}, Normal, Normal},
    {Normal, "로르쇼핑", Normal, {"alice|로르쇼핑"}, {}, {Open(PortalShopBase + std::string("/"))}, Normal, Normal},
    {Normal, "로르메일", Normal, {"alice|로르메일"}, {}, {Open(PortalMailBase + std::string("/"))}, Normal, Normal},
    {Normal, "로르카드", Normal, {"alice|로르카드"}, {}, {Open(PortalCardBase + std::string("/"))}, Normal, Normal},
    {Normal, "로르카드 birthday", Normal, {"alice|로르카드 birthday"}, {}, {kCard}, Normal, Normal},
    {Normal, "로르비아 ", Normal, {"alice|로르비아 "}, {}, {}, Normal, Normal},
    // 29 paging: only an away user, a room master or a supervisor
    {Normal, "호출 bob", Away, {"|<font color=red># alice님이 bob님을 호출하였습니다.</font>"}, {}, {kBeeper}, Normal, Away},
    {Frozen, "호출 bob", Away, {}, {}, {}, Frozen, Away},
    {NoWhisper, "호출 bob", RoomMaster, {"|<font color=red># alice님이 bob님을 호출하였습니다.</font>"}, {}, {kBeeper}, NoWhisper, RoomMaster},
    {Normal, "호출 bob", Trusted, {"alice|호출 bob"}, {}, {}, Normal, Trusted},
    {Normal, "호출 nobody", Normal, {"alice|호출 nobody"}, {}, {}, Normal, Normal},
};
// clang-format on

class TalkCommandTest : public TalkTest {
 protected:
  // This reaches only the room that exists at construction. A test that calls MakeRoom again must
  // set the password itself if it needs one.
  TalkCommandTest() { room->pass = "secret"; }
};

// The cases run in one loop rather than as separate tests, with EXPECT checks only, so one failing
// row does not hide the rows after it.
TEST_F(TalkCommandTest, EachCommandRunsOnlyWhenItsConditionHolds) {
  for (size_t i = 0; i < std::size(kCommandCases); ++i) {
    const CommandCase& c = kCommandCases[i];
    // The index counts table rows from 0; it is not the command number in the table's comments.
    SCOPED_TRACE("case " + std::to_string(i));
    // A new room for each case: statuses, bans, title and capacity changed by one row must not
    // decide the next.
    MakeRoom();
    room->pass = "secret";
    // The order matters: alice takes row 1 and bob row 2, and the checks below read the statuses
    // by those rows.
    AddUser("alice", 100, c.speaker, "10.0.0.1");
    AddUser("bob", 200, c.target, "10.0.0.2");
    // Marked after both users are in, so that only what the typed line adds is compared.
    Mark mark = MarkRings();
    Say(StayOf(room->users[1]), c.line);
    EXPECT_EQ(LinesSince(mark), c.lines);
    EXPECT_EQ(WhispersSince(mark), c.whispers);
    EXPECT_EQ(ActionsSince(mark), c.actions);
    EXPECT_EQ(room->users[1].status, c.speakerAfter);
    // Read by row because the entry stays in place after an expulsion or a ban, with Expelled or
    // Left as its status.
    EXPECT_EQ(room->users[2].status, c.targetAfter);
  }
}

// Looks past the notices at the state the commands leave behind: the title, the expelled user's
// entry and the emptied line ring.
TEST_F(TalkCommandTest, CommandsChangeTheRoomTheyName) {
  UserEntry& master = AddUser("alice", 100, RoomMaster, "10.0.0.1");
  UserEntry& bob = AddUser("bob", 200, Normal, "10.0.0.2");
  Say(master, "잠수 ");  // refused for a room master: ordinary talk
  Say(master, "방제목 <i>우리 방</i>");
  EXPECT_EQ(room->tit, "<i>우리 방</i>");
  Say(master, "퇴장 bob");
  EXPECT_EQ(bob.status, Expelled);
  EXPECT_EQ(bob.wtorg, 0);  // his requests no longer name him

  Say(master, "방청소");
  // The three earlier commands each post one line, in rows 0 to 2, and the clearing notice takes
  // row 3. A clearing that also reset the head would put the notice in row 0, and this would fail.
  EXPECT_EQ(room->lines.head(), 3);  // the head stays; the notice lands after it
  for (int row = 0; row < kLineRows; ++row) {
    const LineEntry& line = room->lines[row];
    // The head row holds the clearing notice, the only line that may remain.
    if (row == room->lines.head()) continue;
    // The joined text is empty only if speaker and text both are, so one check covers the two.
    EXPECT_EQ(line.speaker + line.text, "") << row;
    EXPECT_EQ(line.color, "white") << row;
  }
}

// The caller's name goes into a script string of the paged user's page: a
// backslash in it must not end the string.
TEST_F(TalkCommandTest, PageNamesTheCallerInsideItsScriptString) {
  // The nick is the five characters a\b'c; the doubled backslash is C++ escaping.
  UserEntry& caller = AddUser("a\\b'c", 100, Normal, "10.0.0.1");
  AddUser("bob", 200, Away, "10.0.0.2");
  Mark mark = MarkRings();
  Say(caller, "호출 bob");
  Strings actions = ActionsSince(mark);
  // Stops the test here if no action was added, since the next line reads the first one.
  ASSERT_EQ(actions.size(), 1u);
  // After C++ unescaping the script holds "a\\b'c": the backslash is doubled for JavaScript, while
  // the apostrophe stays as it is because the string is in double quotes.
  EXPECT_NE(actions[0].find("|| veskPaged(\"a\\\\b'c\"); </SCRIPT>"), std::string::npos) << actions[0];
}

TEST_F(TalkCommandTest, AwayMessageIsKeptAndGivenOnRequest) {
  UserEntry& alice = AddUser("alice", 100, Trusted, "10.0.0.1");
  UserEntry& bob = AddUser("bob", 200, Normal, "10.0.0.2");
  Say(alice, "잠수 점심 먹으러 가요");
  EXPECT_EQ(alice.awayMessage, "점심 먹으러 가요");
  Mark mark = MarkRings();
  Say(bob, "alice");
  EXPECT_EQ(LinesSince(mark),
            (Strings{"도우미|bob님이 alice님의 잠수메시지를 요청합니다.", "alice님의 잠수메시지|점심 먹으러 가요"}));
  Say(alice, "잠수해제");
  EXPECT_EQ(alice.status, Normal);  // no longer trusted once back
  EXPECT_EQ(alice.awayMessage, "점심 먹으러 가요");
}

TEST_F(TalkCommandTest, CapacityIsClampedTheNoticeQuotesTheArgument) {
  struct Case {
    const char* argument;
    int32_t wmnow;
    int32_t maxUsers;
  } cases[] = {
      {"100", 10, 60},  {"60", 10, 60},          {"59", 10, 59}, {"3", 10, 6},
      {"3", 2, 6},      {"8", 10, 40},           {"8", 7, 8},    {"abc", 10, 6},
      {"25명", 10, 25}, {"99999999999", 10, 60}, {"12", 12, 40},  // not above wmnow: unchanged
  };
  for (const Case& c : cases) {
    MakeRoom();
    room->wmnow = c.wmnow;
    UserEntry& supervisor = AddUser("alice", 100, Supervisor);
    Say(supervisor, std::string("인원제한 ") + c.argument);
    EXPECT_EQ(room->maxUsers, c.maxUsers) << c.argument << " with wmnow " << c.wmnow;
    EXPECT_EQ(NewestLine().text,
              std::string("<font color=green># alice님이 방의 인원제한을 ") + c.argument + "로 변경하였습니다.</font>");
  }
}

// A supervisor and ten users, user i from 10.0.0.i.
class BanTest : public TalkCommandTest {
 protected:
  // The supervisor is added in the initializer list, before the loop, and so takes user row 1;
  // User relies on this.
  BanTest() : supervisor(StayOf(AddUser("sypol", 1, Supervisor, "127.0.0.1"))) {
    for (int i = 1; i <= 10; ++i) {
      AddUser("user" + std::to_string(i), 100 + i, Normal, "10.0.0." + std::to_string(i));
    }
  }
  // Shifted by one because the supervisor has row 1: user4 is in row 5.
  UserEntry& User(int i) { return room->users[i + 1]; }
  void Ban(int i) { Say(supervisor, "접속금지 user" + std::to_string(i)); }
  // A blank ban row reads "@", which is how the tests recognize a row that was lifted or never
  // used.
  std::string Row(int row) const { return room->bans[row].nick + "@" + room->bans[row].host; }

  // A copy of nick, key and address, so each command is sent with the same identity whatever
  // happens to the entry.
  Stay supervisor;
};

TEST_F(BanTest, TheBanPastTheLastRowOverwritesRowOne) {
  // All rows but the last nine are taken already.
  constexpr int kLast = BanList::kRows;
  for (int row = 1; row <= kLast - 9; ++row) {
    room->bans.Add("old" + std::to_string(row), "10.9." + std::to_string(row / 250) + "." + std::to_string(row % 250));
  }
  for (int i = 1; i <= 9; ++i) Ban(i);
  EXPECT_EQ(room->bans.cursor(), kLast);
  EXPECT_EQ(Row(kLast), "user9@10.0.0.9");
  EXPECT_EQ(User(9).status, Left);
  Ban(10);
  EXPECT_EQ(room->bans.cursor(), 1);
  EXPECT_EQ(Row(1), "user10@10.0.0.10");
  EXPECT_EQ(Row(0), "@");

  // user2's row now lies above the cursor: not searched, ordinary talk.
  Say(supervisor, "접속금지해제 user2");
  EXPECT_EQ(Row(kLast - 7), "user2@10.0.0.2");
  EXPECT_EQ(NewestLine().speaker + "|" + NewestLine().text, "sypol|접속금지해제 user2");

  // Lifting the row at the cursor steps it back, from 1 round to the last.
  Say(supervisor, "접속금지해제 user10");
  EXPECT_EQ(Row(1), "@");
  EXPECT_EQ(room->bans.cursor(), kLast);
  EXPECT_EQ(NewestLine().text, "<font color=red># 사이폴이 user10의 접속금지를 해제했습니다.</font>");
}

// Only lifting the row at the cursor moves it. Had lifting user1 stepped it from 3 to 2, the
// fourth ban would have gone to row 3 and wiped out user3's.
TEST_F(BanTest, LiftingBelowTheCursorLeavesItSoNoBanIsOverwritten) {
  Ban(1);
  Ban(2);
  Ban(3);
  Say(supervisor, "접속금지해제 user1");
  EXPECT_EQ(Row(1), "@");
  EXPECT_EQ(room->bans.cursor(), 3);
  Ban(4);
  EXPECT_EQ(room->bans.cursor(), 4);
  EXPECT_EQ(Row(3), "user3@10.0.0.3");
  EXPECT_EQ(Row(4), "user4@10.0.0.4");
  Say(supervisor, "접속금지해제 user4");
  // Row 4 was the cursor's own row, so this time it steps back and row 4 is the next to be
  // written.
  EXPECT_EQ(room->bans.cursor(), 3);
}

TEST_F(BanTest, BanListNamesRowsWithAnAddress) {
  Mark mark = MarkRings();
  Say(User(1), "접속금지");
  EXPECT_EQ(LinesSince(mark),
            (Strings{"user1|접속금지", "도우미|접속금지는 불량대화자의 접속을 금지하는 명령입니다."}));
  User(4).host = "::1";  // three bytes: not listed
  Ban(2);
  Ban(3);
  Ban(4);
  mark = MarkRings();
  Say(User(5), "접속금지");
  // The room reads who is banned; only the supervisor reads from where.
  EXPECT_EQ(LinesSince(mark), (Strings{"user5|접속금지", "접속금지자| user2 user3"}));
  room->users.SetStatus(User(5), Supervisor);
  mark = MarkRings();
  Say(User(5), "접속금지");
  EXPECT_EQ(LinesSince(mark), (Strings{"user5|접속금지"}));
  EXPECT_EQ(WhispersSince(mark), (Strings{"접속금지자>user5| user2(10.0.0.2) user3(10.0.0.3)"}));
}

// The supervisor reads how long each timed ban has left; the list names
// the newest thirty bans and counts the rest.
TEST_F(BanTest, TheListGivesTheTimeLeftAndTheNewestThirty) {
  Ban(2);
  Say(supervisor, "접속금지 user3 2시간");
  EXPECT_EQ(Row(2), "user3@10.0.0.3");
  clock.AdvanceSeconds(30 * 60 + 20);
  Mark mark = MarkRings();
  Say(supervisor, "접속금지");
  EXPECT_EQ(WhispersSince(mark), (Strings{"접속금지자>sypol| user2(10.0.0.2) user3(10.0.0.3, 1시간 30분 남음)"}));

  for (int i = 0; i < 40; ++i) room->bans.Add("b" + std::to_string(i), "10.8.0." + std::to_string(i));
  std::string newest;
  for (int i = 10; i < 40; ++i) newest += " b" + std::to_string(i);
  mark = MarkRings();
  Say(User(5), "접속금지");
  EXPECT_EQ(LinesSince(mark), (Strings{"user5|접속금지", "접속금지자|" + newest + " 외 12명"}));
}

// A duration ends under the room's clock: the measure holds a second
// before its end, and the first request after it, however long nobody
// asked, lifts it with a line to the room. Without one nothing ends.
TEST_F(TalkCommandTest, TimedFreezeAndBanEndByThemselves) {
  const std::string kThawed = "|<font color=red># bob님의 냉동 시간이 끝나 냉동상태가 해제되었습니다.</font>";
  const std::string kUnbanned = "|<font color=red># bob의 접속금지 시간이 끝나 접속금지가 해제되었습니다.</font>";
  constexpr int64_t kDay = 86400;
  struct Case {
    const char* line;
    const char* bobHost;
    const char* laterHost;  // where the banned user comes back from
    int64_t endsAfter;      // seconds; 0: never
  } cases[] = {
      {"냉동 bob 10분", "10.0.0.2", "", 600},
      {"냉동 bob 2시간", "10.0.0.2", "", 7200},
      {"냉동 bob 3일", "10.0.0.2", "", 3 * kDay},
      {"냉동 bob", "10.0.0.2", "", 0},
      {"접속금지 bob 1시간", "10.0.0.2", "10.0.0.2", 3600},
      {"접속금지 bob 28일", "2001:db8:1:2::5", "2001:db8:1:2:ffff::9", 28 * kDay},
      {"접속금지 bob", "10.0.0.2", "10.0.0.2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MakeRoom();
    const Stay alice = StayOf(AddUser("alice", 100, Supervisor, "10.0.0.1"));
    const Stay bob = StayOf(AddUser("bob", 200, Normal, c.bobHost));
    Say(alice, c.line);
    const bool ban = std::string_view(c.line).starts_with("접속금지");
    // True while the measure holds; the request is the room's next.
    const auto holds = [&] {
      if (ban) {
        return Get("Default?nick=carol&color=red", c.laterHost).body.find("접속이 금지된 IP Address") !=
               std::string::npos;
      }
      Say(bob, "안녕");
      return room->users[2].status == Frozen;
    };
    const int64_t ends = c.endsAfter != 0 ? c.endsAfter : 29 * kDay;
    clock.AdvanceSeconds(ends - 1);
    Mark mark = MarkRings();
    EXPECT_TRUE(holds());
    EXPECT_EQ(LinesSince(mark), Strings{});
    clock.AdvanceSeconds(1);
    mark = MarkRings();
    EXPECT_EQ(holds(), c.endsAfter == 0);
    Strings lifted;
    if (c.endsAfter != 0) lifted = ban ? Strings{kUnbanned} : Strings{kThawed, "bob|안녕"};
    EXPECT_EQ(LinesSince(mark), lifted);
  }
}

// A line typed sooner than the room's interval after the writer's last is
// not posted; its writer is told the seconds left. Room masters and the
// supervisor are exempt.
TEST_F(TalkCommandTest, SlowModeTellsALineTypedTooSoonItsSecondsLeft) {
  const auto wait = [](const char* interval, const char* left) {
    return Strings{std::string("도우미>bob|대화간격이 ") + interval + "초입니다. " + left +
                   "초 뒤에 다시 입력해 주십시오."};
  };
  struct Case {
    UserStatus writer;
    const char* interval;
    int64_t gapMilliseconds;
    Strings lines;
    Strings whispers;
  } cases[] = {
      {Normal, "30", 0, {}, wait("30", "30")},       {Normal, "30", 12500, {}, wait("30", "18")},
      {NoWhisper, "30", 29999, {}, wait("30", "1")}, {Trusted, "30", 30000, {"bob|둘"}, {}},
      {Normal, "300", 299000, {}, wait("300", "1")}, {Normal, "0", 0, {"bob|둘"}, {}},
      {RoomMaster, "30", 0, {"bob|둘"}, {}},         {Supervisor, "300", 0, {"bob|둘"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.interval) + " s, writer " + std::to_string(static_cast<int>(c.writer)) + ", " +
                 std::to_string(c.gapMilliseconds) + " ms");
    MakeRoom();
    const Stay alice = StayOf(AddUser("alice", 100, RoomMaster, "10.0.0.1"));
    const Stay bob = StayOf(AddUser("bob", 200, c.writer, "10.0.0.2"));
    Say(alice, std::string("대화간격 ") + c.interval);
    Say(bob, "하나");
    clock.AdvanceMilliseconds(c.gapMilliseconds);
    const Mark mark = MarkRings();
    Say(bob, "둘");
    EXPECT_EQ(LinesSince(mark), c.lines);
    EXPECT_EQ(WhispersSince(mark), c.whispers);
  }
}

// Each act on a timed measure or the interval is one line in the server's
// log: when, who from where, what and on whom.
TEST_F(TalkCommandTest, ModerationActsAreLogged) {
  AddUser("alice", 100, Supervisor, "10.0.0.1");
  AddUser("bob", 200, Normal, "10.0.0.2");
  AddUser("carol", 300, Normal, "10.0.0.3");
  const auto logOf = [&](std::string_view talk) {
    FakeHost host("GET", "Chat?nick=alice&wt=1&wtorg=100&color=blue&talk=" + Encode(talk));
    Send(host.remoteHost("10.0.0.1"));
    return host.logLines;
  };
  const std::string at = "moderation 2026-12-03T09:05:07: ";
  EXPECT_EQ(logOf("냉동 bob 10분"), Strings{at + "\"alice\" from 10.0.0.1: freeze \"bob\" for 10 minutes"});
  EXPECT_EQ(logOf("냉동해제 bob"), Strings{at + "\"alice\" from 10.0.0.1: unfreeze \"bob\""});
  EXPECT_EQ(logOf("냉동 bob"), Strings{at + "\"alice\" from 10.0.0.1: freeze \"bob\""});
  EXPECT_EQ(logOf("접속금지 carol 1시간"),
            Strings{at + "\"alice\" from 10.0.0.1: ban \"carol\" (10.0.0.3) for 60 minutes"});
  EXPECT_EQ(logOf("대화간격 60"), Strings{at + "\"alice\" from 10.0.0.1: slow mode 60 s"});
  clock.AdvanceSeconds(3600);
  EXPECT_EQ(logOf("안녕"), Strings{"moderation 2026-12-03T10:05:07: ban \"carol\" (10.0.0.3) ended"});
}

// Every moderation act is one line of the audit trail, after the time: who
// from where, the act and on whom; and one more on the act's counter.
TEST_F(TalkCommandTest, EachModerationActIsOneLineAndOneCount) {
  struct Case {
    const char* before;  // typed by alice first, if anything
    UserStatus actor;    // alice's status
    const char* talk;
    std::string logged;  // after "moderation TIME: "
    ModerationAct act;
  } cases[] = {
      {"", Supervisor, "퇴장 bob", "expel \"bob\"", ModerationAct::Expel},
      {"", RoomMaster, "냉동 bob", "freeze \"bob\"", ModerationAct::Freeze},
      {"", RoomMaster, "냉동 bob 2시간", "freeze \"bob\" for 120 minutes", ModerationAct::Freeze},
      {"냉동 bob", RoomMaster, "냉동해제 bob", "unfreeze \"bob\"", ModerationAct::Unfreeze},
      {"", Supervisor, "접속금지 bob", "ban \"bob\" (10.0.0.2)", ModerationAct::Ban},
      {"접속금지 bob", Supervisor, "접속금지해제 bob", "lift ban \"bob\"", ModerationAct::LiftBan},
      {"", RoomMaster, "신뢰 bob", "trust \"bob\"", ModerationAct::Trust},
      {"", RoomMaster, "불신 bob", "distrust \"bob\"", ModerationAct::Distrust},
      {"", RoomMaster, "방장 bob", "room master \"bob\"", ModerationAct::RoomMaster},
      {"방장 bob", RoomMaster, "방장해제 bob", "revoke room master \"bob\"", ModerationAct::RevokeMaster},
      {"", RoomMaster, "공격 bob", "attack \"bob\"", ModerationAct::Attack},
      {"", Supervisor, "조사 bob", "show address \"bob\"", ModerationAct::ShowAddress},
      {"", RoomMaster, "대화간격 30", "slow mode 30 s", ModerationAct::SlowMode},
      {"", RoomMaster, "경고 bob", "warn \"bob\"", ModerationAct::Warn},
      {"", Supervisor, "경고", "warn", ModerationAct::Warn},
      {"", RoomMaster, "방청소", "clear", ModerationAct::Clear},
      {"", Normal, "사이폴 secret", "supervisor login", ModerationAct::Login},
      {"", Normal, "사이폴 guess", "supervisor login refused (wrong password)", ModerationAct::LoginFailed},
      {"안녕", RoomMaster, "줄삭제 alice", "remove line \"alice\" (number 14)", ModerationAct::RemoveLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.talk);
    MakeRoom();
    room->pass = "secret";
    const Stay alice = StayOf(AddUser("alice", 100, c.actor, "10.0.0.1"));
    AddUser("bob", 200, Normal, "10.0.0.2");
    if (*c.before != '\0') Say(alice, c.before);
    const uint64_t before = room->counters.acts[static_cast<size_t>(c.act)].load();
    uint64_t all = 0;
    for (const auto& count : room->counters.acts) all += count.load();

    FakeHost host("GET", "Chat?nick=alice&wt=1&wtorg=100&color=blue&talk=" + Encode(c.talk));
    Send(host.remoteHost("10.0.0.1"));
    EXPECT_EQ(host.logLines, Strings{"moderation 2026-12-03T09:05:07: \"alice\" from 10.0.0.1: " + c.logged});
    EXPECT_EQ(room->counters.acts[static_cast<size_t>(c.act)].load(), before + 1);
    for (const auto& count : room->counters.acts) all -= count.load();
    EXPECT_EQ(all, static_cast<uint64_t>(-1)) << "one act counted";
  }
}

// The word list on the talk path: a line others would see that holds a
// listed word is not posted, and its writer is told; commands that act on a
// user (whose nickname may hold one) and the supervisor's lines are not held.
class WordListTalkTest : public TalkCommandTest {
 protected:
  WordListTalkTest() {
    std::string folder = ::testing::TempDir() + "vesk_words_XXXXXX";
    folder_ = mkdtemp(folder.data());
    std::ofstream(folder_ + "/words.txt", std::ios::binary) << "\xEC\x8B\x9C\xEB\xB0\x9C\n";  // 시발 in UTF-8
  }
  ~WordListTalkTest() override {
    std::remove((folder_ + "/words.txt").c_str());
    rmdir(folder_.c_str());
  }
  std::string folder_;
};

TEST_F(WordListTalkTest, ALineHoldingAListedWordIsRefusedWithANotice) {
  const std::string notice =
      "도우미>bob|이 줄에는 대화방에서 쓸 수 없는 말이 들어 있어 전해지지 않았습니다. 고쳐서 다시 입력해 주십시오.";
  struct Case {
    UserStatus writer;  // bob's
    const char* talk;
    Strings lines;
    Strings whispers;
  } cases[] = {
      {Normal, "안녕", {"bob|안녕"}, {}},
      {Normal, "야 시 발", {}, {notice}},
      {Normal, "alice ㅅㅣ발", {}, {notice}},  // a whisper
      {Normal, "잠수 시.발", {}, {notice}},    // an away message
      {RoomMaster, "방제목 시발방", {}, {notice}},
      {RoomMaster, "경고 시발", {}, {notice}},
      {Trusted, "<b>시</b>발", {}, {notice}},
      {RoomMaster, "퇴장 시발놈", {"|<font color=red># bob님이 시발놈님을 강제로 퇴장시켰습니다.</font>"}, {}},
      {Supervisor, "시발", {"bob|시발"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.talk);
    MakeRoom(folder_ + "/pendaro.cfg");
    ASSERT_EQ(room->words.size(), 1u);
    AddUser("alice", 100, Normal, "10.0.0.1");
    const Stay bob = StayOf(AddUser("bob", 200, c.writer, "10.0.0.2"));
    AddUser("시발놈", 300, Normal, "10.0.0.3");
    const std::string title = room->tit;
    const Mark mark = MarkRings();
    Say(bob, c.talk);
    EXPECT_EQ(LinesSince(mark), c.lines);
    EXPECT_EQ(WhispersSince(mark), c.whispers);
    EXPECT_EQ(room->counters.wordRefusals.load(), c.whispers.empty() ? 0u : 1u);
    EXPECT_EQ(room->users[2].status, c.writer) << "no away status";
    EXPECT_EQ(room->tit, title);
  }
}

const std::string kWelcome = "도우미>boss|사이폴님 환영합니다. 밝고 명랑한 대화방을 만들어주십시오.";
const std::string kNotChecked = "비밀번호 시도가 많아 잠시 후에 확인합니다. 그때 다시 입력해 주십시오.";

class PasswordAttackTest : public TalkCommandTest {
 protected:
  // The whispers a typed line brought.
  Strings Answer(const Stay& who, const std::string& line) {
    const Mark mark = MarkRings();
    Say(who, line);
    return WhispersSince(mark);
  }
  bool Settings(const std::string& pass) {
    return Get("Config?tback=white&ttcolor=orange&back=white&ior=4&tit=t&eurl=&ub=black&uti=black"
               "&utt=red&utc=white&wmnow=10&pass=" +
               pass + "&pass2=")
               .body.find("환경설정이 끝났습니다.") != std::string::npos;
  }
  Stay Guesser(int i, const std::string& host) {
    return StayOf(AddUser("bot" + std::to_string(i), 10 + i, Normal, host));
  }
};

// Twenty wrong passwords at once from four addresses, then a guess every
// quarter second round twelve more, each taken as soon as the room's pause
// lets one be checked; the supervisor types the password every seven
// seconds, 22 times. One that never guessed wrong is checked at once; every
// try gets an answer, the welcome or the helper's notice, never nothing.
TEST_F(PasswordAttackTest, GuessersElsewhereNeverLockTheSupervisorOut) {
  enum Victim { Types, MistypedFirst, SettingsPage };
  struct Case {
    const char* who;
    Victim victim;
    const char* host;
    bool inAtFirstTry;
  };
  const Case cases[] = {
      {"an address that never guessed wrong", Types, "10.0.0.1", true},
      {"a /64 that never guessed wrong", Types, "2001:db8:9:9::1", true},
      {"the settings page on the machine itself", SettingsPage, "127.0.0.1", true},
      {"an address that mistyped first", MistypedFirst, "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    MakeRoom();
    room->pass = "secret";
    std::vector<Stay> guessers;
    for (int i = 0; i < 16; ++i) guessers.push_back(Guesser(i, "10.6.0." + std::to_string(i + 1)));
    const Stay boss = StayOf(AddUser("boss", 7, Normal, c.host));
    for (int i = 0; i < 20; ++i) Say(guessers[i / 5], "사이폴 guess" + std::to_string(i));
    int tries = 0, answered = 0;
    for (int step = 1; step <= 640; ++step) {
      clock.AdvanceMilliseconds(250);
      Say(guessers[4 + step % 12], "사이폴 guess" + std::to_string(step));
      if (step % 28 != 2 || tries == 22) continue;
      if (c.victim == SettingsPage) {
        EXPECT_TRUE(Settings("secret"));
        break;
      }
      if (c.victim == MistypedFirst && step == 2) {
        EXPECT_EQ(Answer(boss, "사이폴 Secret"), Strings{});
        continue;
      }
      ++tries;
      const Strings answer = Answer(boss, "사이폴 secret");
      answered += answer == Strings{kWelcome} || answer == Strings{"도우미>boss|" + kNotChecked};
      if (tries == 1) {
        EXPECT_EQ(room->users.FindNick("boss")->status == Supervisor, c.inAtFirstTry);
      }
    }
    if (c.victim != SettingsPage) {
      EXPECT_EQ(answered, 22);
    }
  }
}

// Forty /64s of one /48 guessing once each while the room's budget is
// spent: the network's first five are checked at once, the rest wait like
// an address that guessed wrong.
TEST_F(PasswordAttackTest, TheSlash64sOfOneNetworkGuessAsOneAddress) {
  for (int i = 0; i < 4; ++i) {
    const Stay bot = Guesser(i, "10.6.0." + std::to_string(i + 1));
    for (int n = 0; n < 5; ++n) Say(bot, "사이폴 guess");
  }
  int waited = 0;
  for (int i = 0; i < 40; ++i) {
    const Stay bot = Guesser(4 + i, "2001:db8:7:" + std::to_string(i) + "::1");
    waited += Answer(bot, "사이폴 guess") == Strings{"도우미>" + bot.nick + "|" + kNotChecked};
  }
  EXPECT_EQ(waited, 35);
  const Stay boss = StayOf(AddUser("boss", 7, Normal, "10.0.0.1"));
  EXPECT_EQ(Answer(boss, "사이폴 secret"), Strings{kWelcome});
}

TEST_F(TalkCommandTest, PasswordIsNeverPostedWhisperedOrShown) {
  const Stay alice = StayOf(AddUser("alice", 100, Normal, "10.0.0.1"));
  AddUser("bob", 200, Frozen, "10.0.0.2");
  const Stay bob{"bob", 200, "10.0.0.2"};
  const Stay stranger{"alice", 100, "10.0.0.66"};
  for (const auto& [who, line] : std::vector<std::pair<Stay, std::string>>{{alice, "사이폴 secre"},
                                                                           {alice, "사이폴  secret"},
                                                                           {alice, " 사이폴 secret"},
                                                                           {bob, "사이폴 secret"},
                                                                           {stranger, "사이폴 secret"},
                                                                           {alice, "사이폴 secret"},
                                                                           {alice, "사이폴 secret"}}) {
    Say(who, line);
  }
  EXPECT_EQ(room->users[1].status, Supervisor);
  for (const auto& rows : {std::span<const LineEntry>(room->lines), std::span<const LineEntry>(room->whispers),
                           std::span<const LineEntry>(room->actions)}) {
    for (const LineEntry& row : rows) EXPECT_EQ((row.speaker + row.text).find("secret"), std::string::npos) << row.text;
  }
  // With no password set, an empty one admits nobody.
  MakeRoom();
  UserEntry& carol = AddUser("carol", 5);
  Say(carol, "사이폴 ");
  EXPECT_EQ(carol.status, Normal);
}

}  // namespace
}  // namespace vesk::testing
