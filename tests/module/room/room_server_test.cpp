// The room as it stands after load, and the wrap rules of its rings.
#include "room/room_server.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "room/portal.h"
#include "room_fixture.h"

namespace vesk::testing {
namespace {

using RoomStateTest = RoomTest;

TEST_F(RoomStateTest, StartsWithThirteenHelperLinesOldestFirst) {
  const char* const expected[] = {
      "",
      "",
      "<font color=green>■■■ 로르채트 Ver 10.2 ■■■</font>",
      "안녕하십니까 ? 대화방의 설치가 완료되었습니다.",
      "이제 서버환경에 맞게 다음 사항을 수정하여 주시기 바랍니다.",
      "1. chat.htm : 대화방 입장시 로긴화면 파일",
      "2. config.htm : 대화방의 색 지정, 홈페이지 주소 설정 등",
      "3. info.htm, board.htm : 공지사항과 정보광장을 클릭하면 나오는 파일",
      "4. left.htm : 대화방 사용자 목록 아래에 나타나는 파일",
      "5. attack.html, beeper.html : 호출 및 공격시 사용하는 파일",
      "",
      "",
      "대화방에서 도움을 원하시면 도움이라고 쓰고 엔터를 누르세요.",
  };
  std::vector<LineEntry> lines = Lines();
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].speaker, "도우미") << i;
    EXPECT_EQ(lines[i].color, "black") << i;
    EXPECT_EQ(lines[i].text, expected[i]) << i;
  }
  EXPECT_EQ(room->lines.head(), 12);
}

TEST_F(RoomStateTest, StartsWithInitialSettingsAndEmptyTables) {
  EXPECT_EQ(room->ior, "4");
  EXPECT_EQ(room->back, "white");
  EXPECT_EQ(room->tback, "white");
  EXPECT_EQ(room->ttcolor, "#a65200");
  EXPECT_EQ(room->tit, "안녕하세요 !! 반갑습니다 !!");
  EXPECT_EQ(room->eurl, PortalChatUrl);
  EXPECT_EQ(room->ub, "black");
  EXPECT_EQ(room->utc, "white");
  EXPECT_EQ(room->uti, "black");
  EXPECT_EQ(room->utt, "red");
  EXPECT_EQ(room->pass, "");
  EXPECT_EQ(room->whispers.head(), -1);
  EXPECT_EQ(room->actions.head(), -1);
  EXPECT_EQ(room->users.count(), 0);
  EXPECT_EQ(room->wmnow, 10);
  EXPECT_EQ(room->maxUsers, 40);
  EXPECT_EQ(room->bans.cursor(), 0);
  for (const BanEntry& ban : room->bans) EXPECT_TRUE(ban.nick.empty() && ban.host.empty());
  // The helper's tables are in place, first and last rows as installed.
  EXPECT_EQ(room->keywordRules.front().keyword, "도우미");
  EXPECT_EQ(room->keywordRules[22].keyword, "불신");
  EXPECT_EQ(room->keywordRules[23].keyword, "대화간격");
  EXPECT_EQ(room->keywordRules.back().keyword, "신고");
  EXPECT_EQ(room->slowSeconds, 0);
  EXPECT_EQ(room->phraseRules.front().keyword, "새끼");
  EXPECT_EQ(room->phraseRules.back().keyword, "초보자");
}

TEST_F(RoomStateTest, RingsWrapAtTheirLastUsedRow) {
  room->PostLine("a", "red", "first");
  EXPECT_EQ(room->lines.head(), 0);
  EXPECT_EQ(room->lines[0].text, "first");
  for (int i = 2; i <= 13; ++i) room->PostLine("a", "red", "line " + std::to_string(i));
  EXPECT_EQ(room->lines.head(), 12);
  EXPECT_EQ(room->lines[12].text, "line 13");  // the last installation note is gone
  room->PostLine("a", "red", "line 14");
  EXPECT_EQ(room->lines.head(), 0);
  EXPECT_EQ(room->lines[0].text, "line 14");
  EXPECT_TRUE(room->lines[13].text.empty() && room->lines[14].text.empty());

  for (int i = 1; i <= 20; ++i) room->PostWhisper("a", "blue", "w" + std::to_string(i), "b");
  EXPECT_EQ(room->whispers.head(), 0);
  EXPECT_EQ(room->whispers[0].text, "w20");
  EXPECT_EQ(room->whispers[18].text, "w19");
  EXPECT_TRUE(room->whispers[19].text.empty());

  for (int i = 1; i <= 6; ++i) room->PostAction("s" + std::to_string(i), "b");
  EXPECT_EQ(room->actions.head(), 0);
  EXPECT_EQ(room->actions[0].text, "s6");
  EXPECT_EQ(room->actions[0].counter, 1);
  EXPECT_TRUE(room->actions[5].text.empty());
}

// The limits the server hands over in the environment; a value out of
// range or not a number keeps the default.
TEST(StayLimitsTest, EnvironmentSetsTheLimitsInRange) {
  struct Case {
    const char* lines;
    const char* perAddress;
    int32_t wantLines;
    int32_t wantPerAddress;
  };
  const Case cases[] = {
      {"0", "0", 0, 0}, {"12", "3", 12, 3}, {"-1", "71", 10, 8}, {"5x", "", 10, 8}, {"1001", " 4", 10, 8},
  };
  for (const Case& c : cases) {
    setenv(VESK_FLOOD_LINES_VARIABLE, c.lines, 1);
    setenv(VESK_STAYS_PER_ADDRESS_VARIABLE, c.perAddress, 1);
    const StayLimits limits = StayLimits::FromEnvironment();
    EXPECT_EQ(limits.floodLines, c.wantLines) << c.lines;
    EXPECT_EQ(limits.staysPerAddress, c.wantPerAddress) << c.perAddress;
    EXPECT_EQ(limits.passwordTries, 5);
  }
  unsetenv(VESK_FLOOD_LINES_VARIABLE);
  unsetenv(VESK_STAYS_PER_ADDRESS_VARIABLE);
  EXPECT_EQ(StayLimits::FromEnvironment().floodLines, 10);
  setenv(VESK_ROOM_LINES_VARIABLE, "40", 1);
  EXPECT_EQ(StayLimits::FromEnvironment().roomLines, 40);
  unsetenv(VESK_ROOM_LINES_VARIABLE);
}

}  // namespace
}  // namespace vesk::testing
